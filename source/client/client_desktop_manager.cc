#include "client/client_desktop_manager.h"

#include "base/logging.h"

namespace client {

ClientDesktopManager::ClientDesktopManager(
    std::shared_ptr<base::TaskRunner> task_runner,
    std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
    proto::internal::ClientSessionToApp* outgoing_message)
    : Client(proto::SESSION_TYPE_DESKTOP_MANAGE, std::move(task_runner),
             std::move(ipc_channel_proxy), outgoing_message)
{
    LOG(INFO) << "Ctor";
}

ClientDesktopManager::~ClientDesktopManager()
{
    LOG(INFO) << "Dtor";
}

void ClientDesktopManager::processIpcMsg(const google::protobuf::MessageLite& message)
{
    const auto& order = static_cast<const proto::internal::WindowToDesktopManager&>(message);
    LOG(INFO) << "Window message dropped: " << static_cast<int>(order.payload_case());
}

void ClientDesktopManager::collectStatistics(proto::internal::SessionStatistics* statistics)
{
    // The desktop session's figures come first; the file manager adds its bytes to them.
    statistics->set_bytes_received(statistics->bytes_received() + bytesReceived());
    statistics->set_bytes_sent(statistics->bytes_sent() + bytesSent());
}

void ClientDesktopManager::onSessionStarted()
{
    // The desktop session reads from the host only once the application has configured the
    // display, so the channel stays paused here.
    LOG(INFO) << "Desktop manager session started";
}

void ClientDesktopManager::onMessageReceived(const base::ByteArray& buffer)
{
    LOG(INFO) << "Host message dropped: " << buffer.size() << " bytes";
}

} // namespace client
