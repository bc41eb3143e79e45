#ifndef HOST_CLIENT_SESSION_FILE_TRANSFER_H
#define HOST_CLIENT_SESSION_FILE_TRANSFER_H

#include "base/threading/thread.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_impersonator.h"
#include "common/file_task_producer.h"
#include "host/client_session.h"
#include "proto/file_transfer.pb.h"

#include <cstdint>
#include <memory>

namespace base {
class NetworkChannelProxy;
} // namespace base

namespace common {
class FileTaskProducerProxy;
class FileWorker;
} // namespace common

namespace host {

// A viewer's file-manager connection: each message from the viewer is a file request, each
// message back its reply, in request order. The requests run on a worker thread of the session
// that, in the system service, acts as the user logged on to the session and never as root;
// without such a user every request is answered FILE_ERROR_NO_LOGGED_ON_USER.
//
// Lives on the service's thread, the one of its channel.
class ClientSessionFileTransfer final : public ClientSession
{
public:
    ClientSessionFileTransfer(proto::SessionType session_type, const std::string& id,
                              const std::string& request_data, const std::string& peer_name,
                              std::shared_ptr<base::NetworkChannel> channel);
    // Stops the worker thread; an unfinished upload's file is deleted.
    ~ClientSessionFileTransfer() final;

    // base::NetworkChannel::Listener.
    void onMessageReceived(const base::ByteArray& buffer) final;

protected:
    void onStarted() final {}
    void onStopped() final {}

private:
    class Worker;
    std::unique_ptr<Worker> worker_;

    ClientSessionFileTransfer(const ClientSessionFileTransfer&) = delete;
    ClientSessionFileTransfer& operator=(const ClientSessionFileTransfer&) = delete;
};

// The token of the user logged on to |session_id|, for the file worker to act as. False (logged)
// when there is no such user, or when that user is root: files are never served with the
// rights of the system.
bool createLoggedOnUserToken(uint32_t session_id, base::win::ScopedHandle* token);

} // namespace host

#endif // HOST_CLIENT_SESSION_FILE_TRANSFER_H
