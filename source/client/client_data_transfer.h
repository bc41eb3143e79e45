#ifndef CLIENT_CLIENT_DATA_TRANSFER_H
#define CLIENT_CLIENT_DATA_TRANSFER_H

#include "client/client.h"
#include "proto/data_transfer.pb.h"

#include <functional>

namespace client {

// The data-transfer session (type 8): clipboard contents and drag-and-drop between the viewer and
// the host on a relay connection of its own. The desktop session makes it when the host offers
// clipboard or drag-and-drop; it reports nothing to the application. For now it connects, reads
// from the host as soon as the relay accepts, and carries the application's drag actions; the
// host's messages are logged and dropped.
class ClientDataTransfer final : public Client
{
public:
    // |outgoing_message| may be null: the session's connection states then reach nobody.
    // |on_started| runs once the relay has accepted the connection.
    ClientDataTransfer(std::shared_ptr<base::TaskRunner> task_runner,
                       std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                       proto::internal::ClientSessionToApp* outgoing_message,
                       std::function<void()> on_started);
    ~ClientDataTransfer() final;

    // Sends the application's drag action to the host.
    void sendDragAction(const proto::DragAction& action);

    // Client.
    void processIpcMsg(const google::protobuf::MessageLite& message) final;
    void collectStatistics(proto::internal::SessionStatistics* statistics) final;

protected:
    // Client.
    void onSessionStarted() final;
    void onMessageReceived(const base::ByteArray& buffer) final;

private:
    std::function<void()> on_started_;
    proto::data_transfer::ClientToHost outgoing_message_;
    proto::data_transfer::HostToClient incoming_message_;
};

} // namespace client

#endif // CLIENT_CLIENT_DATA_TRANSFER_H
