#ifndef HOST_DESKTOP_SESSION_AGENT_H
#define HOST_DESKTOP_SESSION_AGENT_H

#include "base/desktop/point.h"
#include "base/ipc/ipc_channel.h"
#include "base/ipc/shared_memory_factory.h"
#include "base/win/message_queue_win.h"
#include "common/drag_drop_client.h"
#include "host/desktop_agent/local_input_monitor.h"
#include "host/shared/screen_capturer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace base {
class AudioCapturerWrapper;
class IpcChannelProxy;
class TaskRunner;
namespace win {
class MessageWindow;
} // namespace win
} // namespace base

namespace proto {
namespace internal {
class DesktopToService;
class ServiceToDesktop;
} // namespace internal
} // namespace proto

namespace host {

class ClientCursorManager;
class InputInjector;
class ScreenCapturerProxy;

// The desktop agent's end of the pipe to the host service. It connects to the pipe the service
// listens on, turns the service's orders into capture, input and desktop changes in the user's
// session and reports screens, frames (in shared memory), cursor positions and local input back.
//
// Threads: the pipe thread reads the pipe and hands every message to the main thread, which
// owns every component (capturer, input injector, cursor windows, local input monitor,
// drag-and-drop client, audio) and the capture loop; so the components are made, used and
// destroyed on one thread. Sends come from several threads (the shared-memory reports from the
// capture thread); each fills a message of its own and hands it to the channel's proxy. Always
// owned through a shared pointer: posted tasks hold it.
//
// One capture is in flight at a time. The loop is paused by DISABLE (capture and audio stop)
// and goes on with the next ENABLE.
class DesktopSessionAgent final : public std::enable_shared_from_this<DesktopSessionAgent>,
                                  public LocalInputMonitor::Listener,
                                  public ScreenCapturer::Delegate,
                                  public base::IpcChannel::Listener,
                                  public base::SharedMemoryFactory::Delegate,
                                  public common::DragDropClient::Delegate
{
public:
    class Delegate
    {
    public:
        virtual ~Delegate() = default;
        // The pipe has gone (or never came); called once, on the capture thread.
        virtual void onAgentFinished() = 0;
    };

    // The four runners of the agent process: main (window messages), capture, input and pipe
    // (asynchronous I/O). Construct on the main thread.
    DesktopSessionAgent(std::shared_ptr<base::TaskRunner> main_task_runner,
                        std::shared_ptr<base::TaskRunner> capture_task_runner,
                        std::shared_ptr<base::TaskRunner> input_task_runner,
                        std::shared_ptr<base::TaskRunner> pipe_task_runner);
    ~DesktopSessionAgent() final;

    // Connects to the service's pipe |channel_id| on the pipe thread; any thread. |delegate|
    // must outlive the agent or the agent's stop().
    void connectChannel(Delegate* delegate, std::u16string_view channel_id);

    // Builds the components and begins capturing. Main thread; ENABLE posts it there.
    void start();
    // Ends the session's work for good: components go, the delegate is never called again.
    // Any thread; the work is done on the main thread.
    void stop();
    // Whether the service's pipe could not be opened, and the system error then (0 when it was
    // opened or not tried yet). Any thread.
    uint32_t connectError() const { return connect_error_.load(); }

    // common::DragDropClient::Delegate implementation: a request of the viewer's drag into this
    // desktop, for the service. Any thread.
    void onDragEvent(const proto::DragEvent& event) final;

    // For tests: the capture loop's interval, as the service last set it. Main thread.
    std::chrono::milliseconds captureIntervalForTesting() const;

    // The handler of the agent's message window (session-end messages). Main thread.
    bool onWindowsMessage(base::win::UINT message, base::win::WPARAM wparam,
                          base::win::LPARAM lparam, base::win::LRESULT& result);

protected:
    // LocalInputMonitor::Listener implementation.
    void onLocalInputChanged(bool active) final;

    // ScreenCapturer::Delegate implementation (main thread).
    void onScreenListChanged(const ScreenCapturer::ScreenList& list,
                             ScreenCapturer::ScreenId screen_id) final;
    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor* cursor) final;
    void onCursorPositionChanged(const base::Point& position) final;

    // base::IpcChannel::Listener implementation (pipe thread).
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

    // base::SharedMemoryFactory::Delegate implementation (capture thread).
    void onSharedMemoryCreate(int id) final;
    void onSharedMemoryDestroy(int id) final;

private:
    // Where the one capture of the loop is.
    enum class CaptureState
    {
        IDLE,      // none: paused, stopped or not begun
        SCHEDULED, // captureBegin is posted
        CAPTURING, // the capturer works on it
        WAITING    // its frame went to the service, whose answer schedules the next
    };

    // Holds the last capture request for the pacing.
    struct CaptureScheduler
    {
        std::chrono::milliseconds interval;
        std::chrono::steady_clock::time_point begin_time;
        std::chrono::steady_clock::time_point end_time;
    };

    void connectOnPipeThread(Delegate* delegate, std::u16string channel_id);
    void onServiceMessage(const proto::internal::ServiceToDesktop& message);
    void onDesktopControl(int action);
    void configure(const proto::internal::ServiceToDesktop& message);
    void selectSource(const proto::internal::ServiceToDesktop& message);
    void pause();
    void resume();
    void stopOnMainThread();
    void startAudio();

    void captureBegin();
    // The service's answer to a frame (or its request for one), or the loop's own next step
    // when nothing was sent (|answered| false).
    void captureEnd(std::chrono::milliseconds update_interval, bool answered);

    // Lets |fill| write one case of a new message and sends it through the proxy. Any thread.
    void send(const std::function<void(proto::internal::DesktopToService*)>& fill);

    const std::shared_ptr<base::TaskRunner> main_task_runner_;
    const std::shared_ptr<base::TaskRunner> capture_task_runner_;
    const std::shared_ptr<base::TaskRunner> input_task_runner_;
    const std::shared_ptr<base::TaskRunner> pipe_task_runner_;

    // Pipe thread.
    std::unique_ptr<base::IpcChannel> channel_;
    std::unique_ptr<proto::internal::ServiceToDesktop> incoming_message_;
    // Set on the pipe thread, read on the capture thread; cleared by stop.
    std::atomic<Delegate*> delegate_ = nullptr;
    std::atomic<uint32_t> connect_error_ = 0;
    std::u16string channel_id_;

    // Written once on the pipe thread before the first message is read; read by the senders on
    // any thread, under the lock.
    std::mutex channel_proxy_lock_;
    std::shared_ptr<base::IpcChannelProxy> channel_proxy_;

    // Main thread.
    bool outside_console_session_ = false;
    bool started_ = false;
    bool stopped_ = false;
    bool paused_ = false;
    bool lock_at_disconnect_ = false;
    bool send_cursor_position_ = false;
    CaptureState capture_state_ = CaptureState::IDLE;
    // Set while captured frames are dropped for lack of shared memory: logged once a spell.
    bool frames_without_memory_ = false;
    std::unique_ptr<CaptureScheduler> capture_scheduler_;
    std::unique_ptr<InputInjector> input_injector_;
    std::unique_ptr<ClientCursorManager> cursor_manager_;
    std::unique_ptr<LocalInputMonitor> local_input_monitor_;
    // Carries the viewers' drags of their files into the desktop; made by start, destroyed by
    // stop (a drag under way then ends), both on this thread, which it reports to.
    std::unique_ptr<common::DragDropClient> drag_drop_client_;
    std::unique_ptr<ScreenCapturerProxy> screen_capturer_;
    // Used by the capturer on the capture thread, where it is destroyed.
    std::unique_ptr<base::SharedMemoryFactory> shared_memory_factory_;
    std::unique_ptr<base::AudioCapturerWrapper> audio_capturer_;
    std::unique_ptr<base::win::MessageWindow> message_window_;

    DesktopSessionAgent(const DesktopSessionAgent&) = delete;
    DesktopSessionAgent& operator=(const DesktopSessionAgent&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_SESSION_AGENT_H
