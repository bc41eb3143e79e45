#include "client/client_file_manager.h"

#include "base/logging.h"

namespace client {

ClientFileManager::ClientFileManager(std::shared_ptr<base::TaskRunner> task_runner,
                                     std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                                     proto::internal::ClientSessionToApp* outgoing_message)
    : Client(proto::SESSION_TYPE_FILE_TRANSFER, std::move(task_runner),
             std::move(ipc_channel_proxy), outgoing_message)
{
    LOG(INFO) << "Ctor";
}

ClientFileManager::~ClientFileManager()
{
    LOG(INFO) << "Dtor";
}

void ClientFileManager::processIpcMsg(const google::protobuf::MessageLite& /* message */)
{
    LOG(INFO) << "Window message dropped";
}

void ClientFileManager::collectStatistics(proto::internal::SessionStatistics* statistics)
{
    // Added to the desktop session's totals.
    statistics->set_bytes_received(statistics->bytes_received() + bytesReceived());
    statistics->set_bytes_sent(statistics->bytes_sent() + bytesSent());
}

void ClientFileManager::onSessionStarted()
{
    // The file manager reads from the host as soon as the relay has accepted.
    channel()->resume();
}

void ClientFileManager::onMessageReceived(const base::ByteArray& buffer)
{
    LOG(INFO) << "Host message dropped: " << buffer.size() << " bytes";
}

} // namespace client
