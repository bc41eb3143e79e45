#ifndef HOST_DESKTOP_AGENT_CAPTURE_H
#define HOST_DESKTOP_AGENT_CAPTURE_H

#include "base/ipc/shared_memory_factory.h"
#include "base/threading/thread_checker.h"
#include "host/shared/capture_pacing.h"
#include "host/shared/screen_capturer.h"

#include <chrono>
#include <functional>
#include <memory>

namespace base {
class Frame;
class MouseCursor;
class Point;
class TaskRunner;
} // namespace base

namespace proto {
class Screen;
} // namespace proto

namespace host {

class DesktopAgentSender;
class ScreenCapturerProxy;

// The desktop agent's capture loop: the screen capturer behind its capture-thread proxy, the
// shared memory its frames are made in, the pacing of the captures by the service's answers, and
// the screen lists and captured frames reported to the service. The desktop's appearance
// (wallpaper, effects, font smoothing) is kept on the capture thread, where the capturer reads
// it, and put back there once the capturer is gone.
//
// One capture is in flight at a time: a capture whose frame went to the service waits for the
// service's answer, one that found nothing new schedules the next by itself, at the pacing's
// tick or, when the capturer tells of a new picture, as soon as the pacing allows (CapturePacer).
// pause() stops the loop at its next capture and releases what the capturer holds of the
// desktop (a compositor's screen cast); resume() goes on with it, the next capture making them
// again.
//
// Lives on the agent's main thread, which makes it and calls it; the capturer's results come
// back there through the agent. Owned by the agent for the agent's whole life; each step it posts
// holds a share of its owner (given to start()), so it outlives them. stop() releases what
// start() made.
class DesktopAgentCapture
{
public:
    // |sender| must outlive the loop. |on_frame_at|, main thread: the desktop position of the
    // top-left corner of each changed frame, before that frame goes to the service.
    DesktopAgentCapture(std::shared_ptr<base::TaskRunner> main_task_runner,
                        std::shared_ptr<base::TaskRunner> capture_task_runner,
                        const DesktopAgentSender* sender,
                        std::function<void(const base::Point&)> on_frame_at);
    ~DesktopAgentCapture();

    // Sets the desktop's appearance on the capture thread; also before start().
    void setAppearance(bool wallpaper, bool effects, bool font_smoothing);

    // Makes the shared-memory factory, whose reports go to |memory_delegate|, and the capturer,
    // whose results go to |capturer_delegate| (both the owner, which hands them back here);
    // |owner| owns this loop. The first capture is begun by captureBegin().
    void start(ScreenCapturer::Delegate* capturer_delegate,
               base::SharedMemoryFactory::Delegate* memory_delegate,
               std::weak_ptr<const void> owner);
    // Ends the loop for good: the capturer goes on the capture thread after its queued work, then
    // the factory its frames report to, then the desktop's appearance is put back.
    void stop();

    void pause();
    void resume();
    bool paused() const;

    // Begins one capture.
    void captureBegin();
    // The service's answer to a frame (or its request for one), or the loop's own next step
    // when nothing was sent (|answered| false).
    void captureEnd(std::chrono::milliseconds update_interval, bool answered);
    // The capturer has a new picture: while the loop waits for its next capture, that capture
    // comes as soon as the pacing allows (host/shared/capture_pacing.h).
    void onPictureArrived();

    // The screen the service chose, and for the screen already shown the display mode wanted.
    void selectScreen(const proto::Screen& screen);

    // The capturer's results.
    void onScreenListChanged(const ScreenCapturer::ScreenList& list,
                             ScreenCapturer::ScreenId screen_id);
    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor* cursor);

    // The pacing as the service last set it; zero when the loop is not running.
    std::chrono::milliseconds interval() const;

private:
    // Where the one capture of the loop is.
    enum class CaptureState
    {
        IDLE,      // none: paused, stopped or not begun
        SCHEDULED, // captureBegin is posted
        CAPTURING, // the capturer works on it
        WAITING    // its frame went to the service, whose answer schedules the next
    };

    // Has captureBegin() run after |delay|, unless another capture begins first.
    void scheduleCapture(std::chrono::milliseconds delay);

    const std::shared_ptr<base::TaskRunner> main_task_runner_;
    const std::shared_ptr<base::TaskRunner> capture_task_runner_;
    const DesktopAgentSender* const sender_;
    const std::function<void(const base::Point&)> on_frame_at_;
    std::weak_ptr<const void> owner_;

    bool paused_ = false;
    CaptureState capture_state_ = CaptureState::IDLE;
    // Set while captured frames are dropped for lack of shared memory: logged once a spell.
    bool frames_without_memory_ = false;
    // Null while the loop is not running.
    std::unique_ptr<CapturePacer> pacer_;
    // Counts the captures scheduled: a scheduled one that another overtook does not run.
    uint64_t schedule_serial_ = 0;
    std::unique_ptr<ScreenCapturerProxy> screen_capturer_;
    // Used by the capturer on the capture thread, where it is destroyed.
    std::unique_ptr<base::SharedMemoryFactory> shared_memory_factory_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopAgentCapture(const DesktopAgentCapture&) = delete;
    DesktopAgentCapture& operator=(const DesktopAgentCapture&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_AGENT_CAPTURE_H
