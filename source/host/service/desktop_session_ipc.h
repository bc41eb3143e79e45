#ifndef HOST_DESKTOP_SESSION_IPC_H
#define HOST_DESKTOP_SESSION_IPC_H

#include "base/ipc/ipc_channel.h"
#include "base/threading/thread_checker.h"
#include "host/service/desktop_session.h"

#include <map>
#include <memory>

namespace base {
class Frame;
class MouseCursor;
} // namespace base

namespace host {

// The service's end of the desktop agent's pipe. Frames do not cross the pipe: the agent
// announces shared-memory blocks, which are mapped read-only here, and names a block, a size and
// the changed rectangles for each frame; every frame is checked against its block before a
// pixel of it is read. Each captured frame is answered with the request for the next capture,
// except while the session is switched off (DISABLE): the agent keeps one capture in flight and
// waits for that request, so capture stops until ENABLE asks for the next one.
//
// Lives on the thread of its channel. The end handler or the delegate may destroy the session
// from inside the report of the agent's end; stop() is never followed by that report.
class DesktopSessionIpc final : public DesktopSession, public base::IpcChannel::Listener
{
public:
    // The pause the agent keeps between the start of one capture and the next.
    static constexpr uint32_t kCaptureInterval = 40;

    // |channel| is connected and not yet reading; reading begins with start().
    DesktopSessionIpc(std::unique_ptr<base::IpcChannel> channel, Delegate* delegate);
    ~DesktopSessionIpc() final;

    // DesktopSession implementation.
    void start() final;
    void stop() final;
    void control(proto::internal::DesktopControl::Action action) final;
    void configure(const Config& config) final;
    void selectScreen(const proto::Screen& screen) final;
    void captureScreen() final;
    const base::Frame* lastFrame() final;
    void injectKeyEvent(const proto::KeyEvent& event) final;
    void injectMouseEvent(const proto::MouseEvent& event) final;
    void injectHotkeyEvent(const proto::HotkeyEvent& event) final;
    void injectDragEvent(const proto::DragEvent& event) final;
    void injectInputStateEvent(const proto::InputStateEvent& event) final;

protected:
    // base::IpcChannel::Listener implementation.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

private:
    class SharedBuffer;
    using SharedBuffers = std::map<int, std::unique_ptr<SharedBuffer>>;

    void onCreateSharedBuffer(int id);
    void onReleaseSharedBuffer(int id);
    void onScreenCaptured(const proto::internal::ScreenCaptured& screen_captured);
    // A frame over the block that |frame| names, or null (logged) when the block is unknown or
    // the frame does not fit it.
    std::unique_ptr<base::Frame> frameFromMessage(const proto::internal::DesktopFrame& frame);
    void sendNextScreenCapture(uint32_t update_interval);
    void sendOutgoingMessage();

    Delegate* delegate_;
    SharedBuffers shared_buffers_;
    std::unique_ptr<base::IpcChannel> channel_;

    std::unique_ptr<base::Frame> last_frame_;
    std::unique_ptr<base::MouseCursor> last_mouse_cursor_;
    std::unique_ptr<proto::ScreenList> last_screen_list_;

    // Off between DISABLE and ENABLE; |capture_owed_| when a frame came in meanwhile and its
    // request for the next capture was held back.
    bool capture_enabled_ = true;
    bool capture_owed_ = false;

    std::unique_ptr<proto::internal::ServiceToDesktop> outgoing_message_;
    std::unique_ptr<proto::internal::DesktopToService> incoming_message_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopSessionIpc(const DesktopSessionIpc&) = delete;
    DesktopSessionIpc& operator=(const DesktopSessionIpc&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_SESSION_IPC_H
