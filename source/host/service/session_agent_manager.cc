#include "host/service/session_agent_manager.h"

#include "base/ipc/ipc_channel.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/task_runner.h"

#include <cstring>

#include <ostream>
#include <utility>

namespace host {

SessionAgentManager::SessionAgentManager(std::shared_ptr<base::TaskRunner> task_runner)
    : task_runner_(std::move(task_runner)),
      attach_timer_(base::WaitableTimer::SINGLE_SHOT, task_runner_)
{
    LOG(INFO) << "Ctor";
}

SessionAgentManager::~SessionAgentManager()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    detachSession(FROM_HERE);
}

void SessionAgentManager::attachSession(const base::Location& from, uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state_ == State::ATTACHED)
    {
        LOG(INFO) << "Already attached.";
        return;
    }

    LOG(INFO) << "Attach session with ID: " << session_id << " current state: " << state_
              << " (from: " << from.toString() << ")";
    setState(FROM_HERE, State::STARTING);
    // A timer of an abandoned attach must not fail this one before its agent starts.
    attach_timer_.stop();

    session_id_ = session_id;
    channel_id_ = base::IpcServer::createUniqueId();
    agent_ = AgentProcess();

    // A server left from an abandoned attach goes now: its agent must not get in any more.
    ipc_server_ = std::make_unique<base::IpcServer>();

    // The answer may come in a later task; a newer attach, a detach, a failed attach or the end
    // of this object voids it.
    check_token_ = std::make_shared<char>();
    checkSession(session_id,
                 [this, token = std::weak_ptr<char>(check_token_)](const std::string& refusal) {
                     if (token.expired())
                         return;
                     onSessionChecked(refusal);
                 });
}

void SessionAgentManager::onSessionChecked(const std::string& refusal)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    check_token_.reset();
    if (state_ != State::STARTING)
        return;
    if (!refusal.empty())
    {
        failAttach(refusal);
        return;
    }

    const uint32_t session_id = session_id_;
    // The pipe is made for the agent's user alone (besides ours), so nobody else can even reach
    // it; the process id is checked when the agent connects.
    std::optional<uint32_t> user_id = agentUserId(session_id);
    if (!user_id)
    {
        LOG(ERROR) << "Failed to create session process (session_id: " << session_id
                   << " channel_id: " << base::utf8FromWide(channel_id_) << ")";
        failAttach("login session " + std::to_string(session_id) + " has no user to run it as");
        return;
    }
    ipc_server_->setPeerUid(*user_id);

    if (!ipc_server_->start(channel_id_, this))
    {
        LOG(ERROR) << "Failed to start IPC server with channel_id: "
                   << base::utf8FromWide(channel_id_);
        failAttach("its pipe could not be served");
        return;
    }

    if (!createProcess(session_id, channel_id_, &agent_))
    {
        // Taken before anything else can set it.
        const uint32_t error = base::lastError();
        LOG(ERROR) << "Failed to create session process (session_id: " << session_id
                   << " channel_id: " << base::utf8FromWide(channel_id_) << ")";
        failAttach(std::string("it could not be started: ") +
                   (error ? std::strerror(static_cast<int>(error)) : "unknown error"));
        return;
    }

    // The agent is given its time from its start: reading the session before it took a thread's
    // time, not the agent's.
    attach_timer_.start(attach_timeout_, [this]() {
        LOG(WARNING) << "Session attach timeout";
        failAttach("it did not connect within " + std::to_string(attach_timeout_.count()) +
                   " ms of its start");
    });

    LOG(INFO) << "Session created (session_id: " << session_id
              << " channel_id: " << base::utf8FromWide(channel_id_) << ")";
}

void SessionAgentManager::detachSession(const base::Location& from)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state_ == State::STOPPED || state_ == State::DETACHED)
        return;

    setState(from, State::DETACHING);
    attach_timer_.stop();
    check_token_.reset();
    releaseServer();
}

// static
const char* SessionAgentManager::stateToString(State state)
{
    switch (state)
    {
        case State::ATTACHED:
            return "ATTACHED";
        case State::DETACHING:
            return "DETACHING";
        case State::DETACHED:
            return "DETACHED";
        case State::STARTING:
            return "STARTING";
        case State::STOPPING:
            return "STOPPING";
        case State::STOPPED:
            return "STOPPED";
    }
    return "Unknown";
}

void SessionAgentManager::setState(const base::Location& from, State state)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "State changed from " << state_ << " to " << state << " (from: " << from.toString()
              << ")";
    state_ = state;
}

void SessionAgentManager::onNewConnection(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The server hands over only clients of the agent's user (or ours); of those, only the
    // process that was started for this attach is the agent.
    if (agent_.process_id == 0 || channel->peerProcessId() != agent_.process_id)
    {
        LOG(WARNING) << "Refused a connection from process " << channel->peerProcessId()
                     << ": the agent is process " << agent_.process_id;
        return;
    }

    LOG(INFO) << "Session process successfully connected";
    attach_timer_.stop();
    releaseServer();

    setState(FROM_HERE, State::ATTACHED);
    onSessionAttached(std::move(channel));
}

void SessionAgentManager::onErrorOccurred()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    failAttach("its pipe failed");
}

void SessionAgentManager::failAttach(const std::string& reason)
{
    if (state_ != State::STARTING)
        return;

    setState(FROM_HERE, State::STOPPING);
    attach_timer_.stop();
    check_token_.reset();
    ipc_server_.reset();
    setState(FROM_HERE, State::STOPPED);
    onAttachFailed(reason);
}

void SessionAgentManager::releaseServer()
{
    if (!ipc_server_)
        return;
    ipc_server_->stop();
    task_runner_->deleteSoon(std::move(ipc_server_));
}

std::ostream& operator<<(std::ostream& stream, SessionAgentManager::State state)
{
    return stream << SessionAgentManager::stateToString(state);
}

} // namespace host
