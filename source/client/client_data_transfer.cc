#include "client/client_data_transfer.h"

#include "base/logging.h"

namespace client {

ClientDataTransfer::ClientDataTransfer(std::shared_ptr<base::TaskRunner> task_runner,
                                       std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                                       proto::internal::ClientSessionToApp* outgoing_message,
                                       std::function<void()> on_started)
    : Client(proto::SESSION_TYPE_DATA_TRANSFER, std::move(task_runner),
             std::move(ipc_channel_proxy), outgoing_message),
      on_started_(std::move(on_started))
{
    LOG(INFO) << "Ctor";
}

ClientDataTransfer::~ClientDataTransfer()
{
    LOG(INFO) << "Dtor";
}

void ClientDataTransfer::sendDragAction(const proto::DragAction& action)
{
    outgoing_message_.Clear();
    proto::DragEvent* event = outgoing_message_.mutable_drag_event();
    event->set_id(0);
    event->mutable_drag_action()->CopyFrom(action);
    sendMessage(outgoing_message_);
}

void ClientDataTransfer::processIpcMsg(const google::protobuf::MessageLite& /* message */)
{
    // The application has no messages for this session.
}

void ClientDataTransfer::collectStatistics(proto::internal::SessionStatistics* /* statistics */)
{
    // Its traffic is not part of the session's figures.
}

void ClientDataTransfer::onSessionStarted()
{
    // Reads from the host as soon as the relay has accepted.
    channel()->resume();
    if (on_started_)
        on_started_();
}

void ClientDataTransfer::onMessageReceived(const base::ByteArray& buffer)
{
    if (!incoming_message_.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(WARNING) << "Failed to parse a message.";
        return;
    }
    LOG(INFO) << "Host message dropped: " << static_cast<int>(incoming_message_.message_case());
}

} // namespace client
