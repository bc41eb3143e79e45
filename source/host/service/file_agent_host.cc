/*
 * Relays file requests from several clients to one agent process and hands each reply back to the
 * client it belongs to. A request is sent at once if the channel is open, else it waits in
 * waiting_ while an agent is brought up; once sent it sits in in_flight_, and replies are matched
 * by that queue's order. request() raises the counts the caps look at, and release() lowers them
 * when a request is answered, failed or withdrawn. When the agent is lost, its requests are failed
 * and its known uploads become leftovers_ for the next agent to delete.
 */
#include "host/service/file_agent_host.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "host/service/agent_launcher.h"
#include "host/shared/message_serialization.h"
#include "proto/host_agent.pb.h"

#include <algorithm>
#include <string>

namespace host {

namespace {

// An empty request of the same kind as |request|: enough for its failure reply.
proto::FileRequest kindOf(const proto::FileRequest& request)
{
    // The mutable_ calls set the field's presence without any content, which is all failureReply
    // looks at. A packet full of data thus shrinks to an empty marker.
    proto::FileRequest kind;
    if (request.has_download_request())
        kind.mutable_download_request();
    else if (request.has_upload_request())
        kind.mutable_upload_request();
    else if (request.has_packet_request())
        kind.mutable_packet_request();
    else if (request.has_packet())
        kind.mutable_packet();
    return kind;
}

} // namespace

FileAgentHost::FileAgentHost(std::shared_ptr<base::TaskRunner> task_runner)
    : SessionAgentManager(task_runner), replies_(task_runner)
{
    LOG(INFO) << "Ctor";
}

FileAgentHost::~FileAgentHost()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    closeChannel();
}

// Replies find their client through this id rather than a stored pointer, so one that comes after
// removeClient finds nothing and is dropped.
uint32_t FileAgentHost::addClient(Client* client)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const uint32_t client_id = next_client_id_++;
    clients_[client_id] = client;
    return client_id;
}

void FileAgentHost::removeClient(uint32_t client_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    clients_.erase(client_id);
    // Requests not yet sent are withdrawn and their share given back. Those already sent stay in
    // in_flight_, because the agent still answers them and the order must hold.
    std::erase_if(waiting_, [this, client_id](const Pending& pending) {
        if (pending.client_id != client_id)
            return false;
        release(pending);
        return true;
    });
    // With no agent running there is nobody to tell and no answer to wait for.
    if (!channel_)
        return;
    proto::internal::ServiceToFileAgent message;
    message.set_client(client_id);
    message.set_client_ended(true);
    channel_->send(serializeMessage(message));
    // Its upload, if any, is the agent's to delete once this is answered; until then a lost
    // agent's leftovers include it.
    in_flight_.push_back(Pending{client_id, proto::FileRequest(), proto::FileRequest(), 0,
                                 /* client_ended= */ true});
}

void FileAgentHost::request(uint32_t client_id, uint32_t session_id,
                            const proto::FileRequest& request)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const size_t bytes = request.ByteSizeLong();
    Share& share = shares_[client_id];
    // A client with nothing under way skips every cap, so a single request larger than 8 MiB is
    // taken. Otherwise the sum decides: with 5 MiB under way, 3 MiB more just fits the client's
    // cap, while 4 MiB more is refused.
    if (share.requests != 0 &&
        (share.requests >= kMaxRequestsPerClient || share.bytes + bytes > kMaxBytesPerClient ||
         total_.requests >= kMaxRequests || total_.bytes + bytes > kMaxBytes))
    {
        LOG_FOR_PEER(WARNING, "file client " + std::to_string(client_id))
            << "File request of client " << client_id << " refused: " << share.requests
            << " of its requests (" << share.bytes << " bytes) and " << total_.requests
            << " in all (" << total_.bytes << " bytes) are under way at the file agent";
        // Posted so that the client is not called back from inside its own request(). The client
        // is looked up when the task runs, as it may have been removed by then.
        replies_.postTask([this, client_id, reply = failureReply(request, false)] {
            auto client = clients_.find(client_id);
            if (client != clients_.end())
                client->second->onFileReply(reply);
        });
        return;
    }
    share.requests += 1;
    share.bytes += bytes;
    total_.requests += 1;
    total_.bytes += bytes;

    // The size is stored because send() empties the request, and release() must later subtract
    // exactly what was added here.
    Pending pending{client_id, request, kindOf(request), bytes};
    if (channel_)
    {
        send(&pending);
        in_flight_.push_back(std::move(pending));
        return;
    }

    waiting_.push_back(std::move(pending));
    // The attach already under way will send or fail everything in waiting_, this request
    // included.
    if (state() == State::STARTING)
        return;
    // Without a channel, an ATTACHED state no longer holds, so it is put back before a new attach.
    if (state() == State::ATTACHED)
        setState(FROM_HERE, State::DETACHED);
    // Cleared so that an attach failing before agentUserId() runs does not report the result of an
    // earlier one.
    no_user_ = false;
    // A failure to start answers the waiting requests from inside this call.
    attachSession(FROM_HERE, session_id);
}

size_t FileAgentHost::requestsUnderWay() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Notices that a client has gone share the queue but are not requests: three requests and one
    // notice count as 3.
    return static_cast<size_t>(
        std::count_if(in_flight_.begin(), in_flight_.end(),
                      [](const Pending& pending) { return !pending.client_ended; }));
}

void FileAgentHost::detach()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    detachSession(FROM_HERE);
    closeChannel();
    if (state() == State::DETACHING)
        setState(FROM_HERE, State::DETACHED);
    // These were never sent, so closeChannel() did not answer them.
    failAll(&waiting_, /* no_user= */ false);
}

// static
proto::FileReply FileAgentHost::failureReply(const proto::FileRequest& request, bool no_user)
{
    proto::FileReply reply;
    // A missing user outweighs the kind of request. Otherwise the error follows which field is
    // present, so the emptied copy from kindOf() serves as well as the full request.
    if (no_user)
        reply.set_error_code(proto::FILE_ERROR_NO_LOGGED_ON_USER);
    else if (request.has_download_request())
        reply.set_error_code(proto::FILE_ERROR_FILE_OPEN_ERROR);
    else if (request.has_upload_request())
        reply.set_error_code(proto::FILE_ERROR_FILE_CREATE_ERROR);
    else if (request.has_packet_request())
        reply.set_error_code(proto::FILE_ERROR_FILE_READ_ERROR);
    else if (request.has_packet())
        reply.set_error_code(proto::FILE_ERROR_FILE_WRITE_ERROR);
    else
        reply.set_error_code(proto::FILE_ERROR_UNKNOWN);
    return reply;
}

void FileAgentHost::onSessionAttached(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "File agent of login session " << sessionId() << " attached (process "
              << agentProcessId() << ", uid " << agentProcessUserId() << ")";
    channel_ = std::move(channel);
    channel_->setListener(this);
    channel_->resume();
    // Before any request, which might upload to the same name.
    for (Leftover& leftover : leftovers_)
    {
        if (leftover.user_id != agentProcessUserId())
        {
            LOG(WARNING) << "An unfinished upload of uid " << leftover.user_id
                         << " is not deleted by an agent of another user";
            continue;
        }
        proto::internal::ServiceToFileAgent message;
        *message.mutable_remove_unfinished_upload() = std::move(leftover.upload);
        channel_->send(serializeMessage(message));
    }
    // Also forgets the files skipped above for belonging to another user; they are not tried
    // again.
    leftovers_.clear();
    // Sent in order of arrival and queued in that same order, which the matching of replies relies
    // on.
    while (!waiting_.empty())
    {
        send(&waiting_.front());
        in_flight_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
}

void FileAgentHost::checkSession(uint32_t session_id,
                                 std::function<void(const std::string& refusal)> done)
{
    checkAgentSession(
        AgentKind::FILES, session_id, task_runner_,
        [this, alive = std::weak_ptr<char>(alive_), done = std::move(done)](
            const std::string& refusal, const base::win::SessionEnvironment& environment) {
            // The weak pointer expires with this object, so it is tested before any member is
            // touched.
            if (alive.expired())
                return;
            // Stored before done() runs, so that it is in place when createProcess() hands it to
            // startAgent().
            environment_ = environment;
            done(refusal);
        });
}

std::optional<uint32_t> FileAgentHost::agentUserId(uint32_t session_id)
{
    std::optional<uint32_t> user_id = agentUserIdForSession(AgentKind::FILES, session_id);
    // Remembered for onAttachFailed(), which is given only a reason text and needs this to choose
    // the error code.
    no_user_ = !user_id.has_value();
    return user_id;
}

bool FileAgentHost::createProcess(uint32_t session_id, const std::wstring& channel_id,
                                  AgentProcess* process)
{
    // The handle closes at once: the agent is watched through its pipe alone.
    std::optional<AgentProcessInfo> started =
        startAgent(AgentKind::FILES, session_id, channel_id, &environment_);
    if (!started)
        return false;
    process->process_id = static_cast<uint32_t>(started->process_id);
    process->user_id = static_cast<uint32_t>(started->user_id);
    return true;
}

void FileAgentHost::onAttachFailed(const std::string& reason)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(ERROR) << "Cannot bring the file agent into login session " << sessionId() << ": " << reason
               << "; " << waiting_.size() << " file request(s) refused";
    failAll(&waiting_, no_user_);
}

void FileAgentHost::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(WARNING) << "The file agent's pipe closed unasked: the file agent (process "
                 << agentProcessId() << ") has ended; " << in_flight_.size()
                 << " file request(s) under way failed";
    // Not inside its own callback.
    channel_->setListener(nullptr);
    task_runner_->deleteSoon(std::move(channel_));
    // Set before the requests are failed: a client that sends again from inside its reply then
    // finds no channel and a detached state, and so starts a new agent.
    setState(FROM_HERE, State::DETACHED);
    for (auto& [client_id, upload] : uploads_)
        leftovers_.push_back(Leftover{agentProcessUserId(), std::move(upload)});
    // The entries were moved into leftovers_ above, tagged with the lost agent's user, before
    // failAll() can start another agent.
    uploads_.clear();
    failAll(&in_flight_, /* no_user= */ false);
    removeLeftovers();
}

void FileAgentHost::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::internal::FileAgentToService message;
    // Replies must come in the order of sending. If the oldest entry belongs to client 2, a
    // message naming client 3 is refused, as is one that does not parse or comes when nothing is
    // out.
    if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())) ||
        in_flight_.empty() || in_flight_.front().client_id != message.client())
    {
        // The agent runs as the session's user, who may have replaced it: what it sends is
        // trusted no further than its replies' order.
        LOG(ERROR) << "Unexpected message from the file agent (process " << agentProcessId()
                   << "): its pipe is closed";
        channel_->disconnect(FROM_HERE);
        // Called directly so that the requests and uploads are handled just as for an agent that
        // crashed.
        onIpcDisconnected();
        return;
    }

    const bool client_ended = in_flight_.front().client_ended;
    // Released and taken off before the client is called, so a client at its cap of 32 has room to
    // send its next request from inside onFileReply().
    release(in_flight_.front());
    in_flight_.pop_front();
    // Each reply states the client's whole upload status, so one that names no upload means none
    // is left to clean up. This is recorded even when the client has already gone.
    if (client_ended || !message.has_upload())
        uploads_.erase(message.client());
    else
        uploads_[message.client()] = message.upload();
    if (client_ended)
        return;
    auto client = clients_.find(message.client());
    if (client != clients_.end())
        client->second->onFileReply(message.reply());
}

void FileAgentHost::send(Pending* pending)
{
    proto::internal::ServiceToFileAgent message;
    message.set_client(pending->client_id);
    // The message's request is still empty, so the swap moves the data out without copying and
    // leaves the pending entry empty.
    message.mutable_request()->Swap(&pending->request);
    channel_->send(serializeMessage(message));
}

void FileAgentHost::release(const Pending& pending)
{
    // Such a notice was never counted, so subtracting for it would make the unsigned totals wrap.
    if (pending.client_ended)
        return;
    auto share = shares_.find(pending.client_id);
    if (share != shares_.end())
    {
        share->second.requests -= 1;
        share->second.bytes -= pending.bytes;
        // shares_ thus holds only clients with something under way; request() makes the entry
        // again when needed.
        if (share->second.requests == 0)
            shares_.erase(share);
    }
    total_.requests -= 1;
    total_.bytes -= pending.bytes;
}

void FileAgentHost::failAll(std::deque<Pending>* pending, bool no_user)
{
    // A client may send again from inside its reply: each one is taken off first.
    while (!pending->empty())
    {
        const Pending failed = std::move(pending->front());
        pending->pop_front();
        release(failed);
        if (failed.client_ended)
            continue;
        // Looked up anew for each entry, since an earlier reply may have led to a client being
        // removed.
        auto client = clients_.find(failed.client_id);
        if (client != clients_.end())
            client->second->onFileReply(failureReply(failed.kind, no_user));
    }
}

void FileAgentHost::closeChannel()
{
    if (!channel_)
        return;
    LOG(INFO) << "Closing the file agent's pipe (process " << agentProcessId() << ")";
    // The listener goes first, so that this deliberate close is not handled as a lost agent.
    channel_->setListener(nullptr);
    channel_->disconnect(FROM_HERE);
    // Reset before failAll(), so that a request sent from inside a reply does not go to the closed
    // channel.
    channel_.reset();
    // The agent deletes them itself as its pipe closes.
    uploads_.clear();
    // Nobody will answer them now.
    failAll(&in_flight_, /* no_user= */ false);
}

void FileAgentHost::removeLeftovers()
{
    // A request answered from inside failAll may have started an agent already.
    if (leftovers_.empty() || channel_ || state() == State::STARTING)
        return;
    LOG(INFO) << "Starting a file agent to delete " << leftovers_.size()
              << " unfinished upload(s) the lost one left";
    no_user_ = false;
    // No file request is needed for this: onSessionAttached() sends the deletions. If the attach
    // fails, leftovers_ is kept for the next agent that does start.
    attachSession(FROM_HERE, sessionId());
}

} // namespace host
