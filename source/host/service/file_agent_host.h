#ifndef HOST_FILE_AGENT_HOST_H
#define HOST_FILE_AGENT_HOST_H

#include "base/ipc/ipc_channel.h"
#include "base/threading/scoped_task_runner.h"
#include "base/win/session_environment_win.h"
#include "host/service/session_agent_manager.h"
#include "proto/file_transfer.pb.h"
#include "proto/host_agent.pb.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace host {

// The system service's way to a login session's files: the file requests of every file manager
// connected to the session run in one file agent (the clipboard agent's program in its file
// mode), which runs as the session's user, so a viewer gets no more of this computer than that
// user has. The agent is started with the first request, serves every later one, and ends when
// the host goes or detach() is called (its pipe closes and it ends with it).
//
// A request waits while the agent starts. When the agent cannot be started, or ends while
// requests are out (it crashed or was killed), each of those requests gets its failure reply at
// once (FILE_ERROR_NO_LOGGED_ON_USER when the session has no user to run it as, else the error
// the worker gives for that kind of request when it fails), with a log line; the next request
// starts a new agent. A client that had an upload under way when its agent was lost gets write
// errors for the rest of it.
//
// The agent deletes the files of unfinished uploads when it ends as asked; one that is lost
// cannot. Each of its replies names its client's upload under way, and the files of those it
// had when it was lost are deleted by a new agent started at once (run as the session's user,
// never by this service, which is root and would be handed a path in a folder of that user's):
// it deletes a file only while its path still names the very file the lost agent made, and
// only when it runs as the same user. A file made just before the agent was lost, with the
// reply still to come, is not known and stays.
//
// The agent is the session user's own process, which that user may replace, so what the service
// holds for it is bounded: a request's data is dropped once it is written to the pipe (only its
// kind is kept, for the failure reply), and the requests under way (waiting or sent and not yet
// answered) are capped in number and in bytes per client and for the agent as a whole. A request
// past a cap is refused at once with the failure reply of its kind, ahead of the replies still
// due; a client with nothing under way always has one request taken, so no client is starved by
// another's.
//
// Lives on the thread of its task runner, which must run a TYPE_ASIO loop. Clients must be
// removed before they are destroyed.
class FileAgentHost final : public SessionAgentManager, public base::IpcChannel::Listener
{
public:
    class Client
    {
    public:
        // The reply to the client's oldest unanswered request.
        virtual void onFileReply(const proto::FileReply& reply) = 0;

    protected:
        ~Client() = default;
    };

    explicit FileAgentHost(std::shared_ptr<base::TaskRunner> task_runner);
    // The agent's pipe closes: the agent deletes the files of unfinished uploads and ends.
    ~FileAgentHost() final;

    // Makes |client| known; the answer names it in request() and removeClient().
    uint32_t addClient(Client* client);
    // Forgets the client: replies to its requests still out are dropped, and the agent deletes
    // its unfinished upload's file.
    void removeClient(uint32_t client_id);

    // Runs |request| of |client_id| in the agent of |session_id|, starting the agent when none
    // runs. The reply comes through the client's onFileReply, never from inside this call.
    void request(uint32_t client_id, uint32_t session_id, const proto::FileRequest& request);

    // Ends the agent (as the host's end does); the next request starts a new one.
    void detach();

    // Requests sent to the agent and not yet answered.
    size_t requestsUnderWay() const;
    // Bytes of the requests waiting or sent and not yet answered, as the caps count them.
    size_t bytesUnderWay() const { return total_.bytes; }

    // The caps on the requests under way.
    static constexpr size_t kMaxRequestsPerClient = 32;
    static constexpr size_t kMaxBytesPerClient = size_t{8} * 1024 * 1024;
    static constexpr size_t kMaxRequests = 128;
    static constexpr size_t kMaxBytes = size_t{32} * 1024 * 1024;

    // The running agent's process; 0 while none runs.
    uint32_t runningAgentProcessId() const { return channel_ ? agentProcessId() : 0; }

    // The reply a request gets when no agent can run it.
    static proto::FileReply failureReply(const proto::FileRequest& request, bool no_user);

protected:
    // SessionAgentManager.
    void checkSession(uint32_t session_id,
                      std::function<void(const std::string& refusal)> done) final;
    void onSessionAttached(std::unique_ptr<base::IpcChannel> channel) final;
    std::optional<uint32_t> agentUserId(uint32_t session_id) final;
    bool createProcess(uint32_t session_id, const std::wstring& channel_id,
                       AgentProcess* process) final;
    void onAttachFailed(const std::string& reason) final;

    // base::IpcChannel::Listener.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

private:
    struct Pending
    {
        uint32_t client_id;
        // Held only until it is written to the agent's pipe.
        proto::FileRequest request;
        // What the failure reply is made from once the data is gone.
        proto::FileRequest kind;
        // The request's size, as counted in its client's and the agent's share.
        size_t bytes = 0;
        // Not a request: the news that the client has gone, which the agent answers too.
        bool client_ended = false;
    };

    // Requests under way and their bytes.
    struct Share
    {
        size_t requests = 0;
        size_t bytes = 0;
    };

    // An upload file a lost agent left, and the user that agent ran as.
    struct Leftover
    {
        uint32_t user_id;
        proto::internal::UnfinishedUpload upload;
    };

    // Writes the request to the agent and drops its data.
    void send(Pending* pending);
    // The request is no longer under way.
    void release(const Pending& pending);
    // Answers every request in |pending| with its failure reply, in a later task.
    void failAll(std::deque<Pending>* pending, bool no_user);
    void closeChannel();
    // Starts an agent to delete the files of the lost agent's unfinished uploads.
    void removeLeftovers();

    // The session as the check of the attach under way read it, for the agent's start.
    base::win::SessionEnvironment environment_;
    // The checks' answers come as tasks, which may run after this object has gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    std::map<uint32_t, Client*> clients_;
    // Each client's requests under way and the agent's total.
    std::map<uint32_t, Share> shares_;
    Share total_;
    uint32_t next_client_id_ = 1;
    // Requests waiting for the agent to start.
    std::deque<Pending> waiting_;
    // Requests sent to the agent, oldest first.
    std::deque<Pending> in_flight_;
    // Each client's upload under way at the agent, as its last reply said.
    std::map<uint32_t, proto::internal::UnfinishedUpload> uploads_;
    // Upload files of lost agents, to be deleted by the next agent.
    std::vector<Leftover> leftovers_;
    std::unique_ptr<base::IpcChannel> channel_;
    // Refusals are answered from here: none after this object has gone.
    base::ScopedTaskRunner replies_;
    // The last attach found no user to run the agent as.
    bool no_user_ = false;
};

} // namespace host

#endif // HOST_FILE_AGENT_HOST_H
