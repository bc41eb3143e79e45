#ifndef HOST_CLIPBOARD_SESSION_IPC_H
#define HOST_CLIPBOARD_SESSION_IPC_H

#include "base/ipc/ipc_channel.h"
#include "base/threading/thread_checker.h"
#include "host/service/clipboard_session.h"

#include <memory>

namespace host {

// The service's end of the clipboard agent's pipe: clipboard contents go to the agent and the
// user's clipboard changes come back, both carried unchanged.
//
// Lives on the thread of its channel. Neither the end handler nor the delegate may destroy the
// session from inside the report of the agent's end (they may hand it to deleteSoon); stop() is
// never followed by that report.
class ClipboardSessionIpc final : public ClipboardSession, public base::IpcChannel::Listener
{
public:
    // |channel| is connected and not yet reading; reading begins with start().
    ClipboardSessionIpc(Delegate* delegate, std::unique_ptr<base::IpcChannel> channel);
    ~ClipboardSessionIpc() final;

    // ClipboardSession implementation.
    void start() final;
    void stop() final;
    void control(proto::internal::DesktopControl::Action action) final;
    void injectTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event) final;
    void injectClipboardEvent(const proto::ClipboardEvent& event) final;

protected:
    // base::IpcChannel::Listener implementation.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

private:
    void sendOutgoingMessage();

    Delegate* delegate_;
    std::unique_ptr<base::IpcChannel> channel_;
    std::unique_ptr<proto::internal::ServiceToClipboard> outgoing_message_;
    std::unique_ptr<proto::internal::ClipboardToService> incoming_message_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ClipboardSessionIpc(const ClipboardSessionIpc&) = delete;
    ClipboardSessionIpc& operator=(const ClipboardSessionIpc&) = delete;
};

} // namespace host

#endif // HOST_CLIPBOARD_SESSION_IPC_H
