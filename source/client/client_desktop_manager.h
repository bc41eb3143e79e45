#ifndef CLIENT_CLIENT_DESKTOP_MANAGER_H
#define CLIENT_CLIENT_DESKTOP_MANAGER_H

#include "client/client.h"

namespace client {

// The desktop-manager session (type 1): the viewer of one remote desktop. Created on the
// application's order and started by the application's next connection offer. For now it keeps
// the connection and its figures; the host's messages and the application's orders are logged
// and dropped.
class ClientDesktopManager final : public Client
{
public:
    ClientDesktopManager(std::shared_ptr<base::TaskRunner> task_runner,
                         std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                         proto::internal::ClientSessionToApp* outgoing_message);
    ~ClientDesktopManager() final;

    // Client.
    void processIpcMsg(const google::protobuf::MessageLite& message) final;
    void collectStatistics(proto::internal::SessionStatistics* statistics) final;

protected:
    // Client.
    void onSessionStarted() final;
    void onMessageReceived(const base::ByteArray& buffer) final;
};

} // namespace client

#endif // CLIENT_CLIENT_DESKTOP_MANAGER_H
