#ifndef HOST_DESKTOP_SESSION_FAKE_H
#define HOST_DESKTOP_SESSION_FAKE_H

#include "base/memory/local_shared_ptr.h"
#include "base/threading/thread_checker.h"
#include "host/service/desktop_session.h"

#include <chrono>
#include <memory>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// The desktop session that stands in for a desktop agent lost while viewers watch: while
// enabled it hands its delegate a black 800 × 600 frame, all of it marked changed, once per
// interval, so that the viewers' sessions go on with a blank picture. Configuration, screen
// choice and input are accepted and ignored.
//
// Frames keep their pace however often the placeholder is enabled or asked to capture: a
// request while a frame is due is answered by that frame. Lives on the thread of its task
// runner.
class DesktopSessionFake final : public DesktopSession
{
public:
    static constexpr std::chrono::milliseconds kFrameInterval{1000};

    DesktopSessionFake(std::shared_ptr<base::TaskRunner> task_runner, Delegate* delegate,
                       std::chrono::milliseconds frame_interval = kFrameInterval);
    ~DesktopSessionFake() final;

    // DesktopSession implementation.
    void start() final;
    void stop() final;
    void control(proto::internal::DesktopControl::Action action) final;
    void configure(const Config& config) final;
    void selectScreen(const proto::Screen& screen) final;
    void captureScreen() final;
    // None: the placeholder's next frame, due within its interval, is whole anyway.
    const base::Frame* lastFrame() final { return nullptr; }
    void injectKeyEvent(const proto::KeyEvent& event) final;
    void injectMouseEvent(const proto::MouseEvent& event) final;
    void injectHotkeyEvent(const proto::HotkeyEvent& event) final;
    void injectDragEvent(const proto::DragEvent& event) final;
    void injectInputStateEvent(const proto::InputStateEvent& event) final;

private:
    class FrameGenerator;

    base::local_shared_ptr<FrameGenerator> frame_generator_;
    Delegate* delegate_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopSessionFake(const DesktopSessionFake&) = delete;
    DesktopSessionFake& operator=(const DesktopSessionFake&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_SESSION_FAKE_H
