#ifndef CLIENT_CLIENT_FILE_MANAGER_H
#define CLIENT_CLIENT_FILE_MANAGER_H

#include "client/client.h"

namespace client {

// The file-manager session (type 4): remote file management beside a desktop session, on a relay
// connection of its own whose offer the session agent copies from the desktop manager's. For now
// it keeps the connection and its figures; the host's messages and the application's orders are
// logged and dropped.
class ClientFileManager final : public Client
{
public:
    ClientFileManager(std::shared_ptr<base::TaskRunner> task_runner,
                      std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                      proto::internal::ClientSessionToApp* outgoing_message);
    ~ClientFileManager() final;

    // Client.
    void processIpcMsg(const google::protobuf::MessageLite& message) final;
    void collectStatistics(proto::internal::SessionStatistics* statistics) final;

protected:
    // Client.
    void onSessionStarted() final;
    void onMessageReceived(const base::ByteArray& buffer) final;
};

} // namespace client

#endif // CLIENT_CLIENT_FILE_MANAGER_H
