#ifndef HOST_DESKTOP_CURSOR_IPC_H
#define HOST_DESKTOP_CURSOR_IPC_H

#include "base/ipc/ipc_channel.h"
#include "base/threading/thread_checker.h"
#include "proto/host_agent.pb.h"

#include <cstdint>
#include <memory>
#include <string>

namespace host {

class DesktopSessionProxy;

// The service's end of the link to the desktop agent's cursor windows, one per desktop viewer:
// while the viewer's input is blocked, its pointer is drawn in a window of its own on the
// user's screen instead of moving the real pointer. The link connects on its first use to the
// cursor pipe of the agent that is attached then, and only when that pipe is served by the
// agent's user; it never reconnects. Nothing from the agent is read.
//
// Lives on the service's thread.
class DesktopCursorIpc final : public base::IpcChannel::Listener
{
public:
    // The prefix of the cursor pipe's channel id; the agent's own channel id follows it.
    static constexpr wchar_t kChannelIdPrefix[] = L"ipc_channel_client_cursor_";

    // |desktop_session_proxy| and |client_name| must outlive the link; both are read when it
    // connects.
    DesktopCursorIpc(const DesktopSessionProxy& desktop_session_proxy,
                     const std::string& client_name);
    ~DesktopCursorIpc() final;

    void sendClientInfo(const std::string& client_name);
    // |event| in screen coordinates.
    void sendMouseEvent(const proto::MouseEvent& event);
    // The screen whose top-left corner the coordinates start from; -1 for the whole desktop.
    void sendCurrentScreen(int64_t screen_id, int32_t x, int32_t y);
    void sendInputState(bool locked);

    void stop();

    // base::IpcChannel::Listener.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray&) final {}

private:
    void start();
    void send();

    const DesktopSessionProxy& desktop_session_proxy_;
    const std::string& client_name_;
    std::unique_ptr<base::IpcChannel> channel_;
    proto::internal::ClientToDesktopUi message_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopCursorIpc(const DesktopCursorIpc&) = delete;
    DesktopCursorIpc& operator=(const DesktopCursorIpc&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_CURSOR_IPC_H
