#ifndef HOST_CLIENT_SESSION_FILE_TRANSFER_H
#define HOST_CLIENT_SESSION_FILE_TRANSFER_H

#include "base/threading/thread.h"
#include "common/file_task_producer.h"
#include "host/service/client_session.h"
#include "host/service/file_agent_host.h"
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
// message back its reply, in request order. In the system service the requests run in the file
// agent of the session (FileAgentHost), a process of the user logged on to the session and never
// of root; without such a user every request is answered FILE_ERROR_NO_LOGGED_ON_USER. A service
// run as a plain process already is its user: the requests run on a worker thread of the session.
//
// Lives on the service's thread, the one of its channel.
class ClientSessionFileTransfer final : public ClientSession, public FileAgentHost::Client
{
public:
    ClientSessionFileTransfer(proto::SessionType session_type, const std::string& id,
                              const std::string& request_data, const std::string& peer_name,
                              std::shared_ptr<base::NetworkChannel> channel);
    // Stops the worker thread; an unfinished upload's file is deleted.
    ~ClientSessionFileTransfer() final;

    // The session's file agent, which must outlive this session; set before start() in the
    // system service. Without one the system service refuses every request.
    void setFileAgent(FileAgentHost* file_agent) { file_agent_ = file_agent; }

    // base::NetworkChannel::Listener.
    void onMessageReceived(const base::ByteArray& buffer) final;

    // FileAgentHost::Client.
    void onFileReply(const proto::FileReply& reply) final;

protected:
    void onStarted() final {}
    // Replies still on their way are dropped; the agent deletes an unfinished upload's file.
    void onStopped() final;

private:
    class Worker;
    std::unique_ptr<Worker> worker_;
    FileAgentHost* file_agent_ = nullptr;
    // The session's name at the file agent; 0 until its first request.
    uint32_t file_agent_client_id_ = 0;

    ClientSessionFileTransfer(const ClientSessionFileTransfer&) = delete;
    ClientSessionFileTransfer& operator=(const ClientSessionFileTransfer&) = delete;
};

} // namespace host

#endif // HOST_CLIENT_SESSION_FILE_TRANSFER_H
