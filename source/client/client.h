#ifndef CLIENT_CLIENT_H
#define CLIENT_CLIENT_H

#include "base/peer/relay_session.h"
#include "proto/client_ui.pb.h"
#include "proto/relay.pb.h"

#include <memory>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace base {
class IpcChannelProxy;
class TaskRunner;
} // namespace base

namespace client {

// One viewer session's relay connection and its reports to the desktop application: the base of
// the desktop-manager, file-manager and data-transfer sessions. The connection itself (offer,
// relay's answer, hand-over of the channel, times, byte counts, close) is the relay session's;
// this class tells the application every state of it and carries the session's orders and
// figures.
//
// Lives on the main thread, whose TYPE_ASIO loop runs the relay connection and the pipe to the
// application; every call and callback happens there. The outgoing message belongs to the session
// agent and must outlive the session.
class Client : public base::RelaySession
{
public:
    using State = base::RelaySession::State;

    // Stops the session first when it has not been stopped, so that a connection still open is
    // reported as ended.
    ~Client() override;

    // An order of the application for this session: its WindowTo... message.
    virtual void processIpcMsg(const google::protobuf::MessageLite& message) = 0;

    // Adds the session's figures to |statistics|; called after stop().
    virtual void collectStatistics(proto::internal::SessionStatistics* statistics) = 0;

    proto::SessionType sessionType() const { return session_type_; }

protected:
    Client(proto::SessionType session_type, std::shared_ptr<base::TaskRunner> task_runner,
           std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
           proto::internal::ClientSessionToApp* outgoing_message);

    // Sends |message| to the application. The sessions fill the shared outgoing message and pass
    // it here at once.
    void sendIpcMessage(const proto::internal::ClientSessionToApp& message);

    proto::internal::ClientSessionToApp* outgoingMessage() const { return outgoing_message_; }
    const std::shared_ptr<base::IpcChannelProxy>& ipcChannelProxy() const
    {
        return ipc_channel_proxy_;
    }

    // base::RelaySession.
    void onSessionEnded(const proto::ServerConnectionState& report) override;

    // base::PeerManager::Delegate.
    void onConnectionState(const proto::ServerConnectionState& state) override;

private:
    const proto::SessionType session_type_;
    std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy_;
    proto::internal::ClientSessionToApp* const outgoing_message_;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
};

} // namespace client

#endif // CLIENT_CLIENT_H
