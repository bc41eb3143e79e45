#ifndef HOST_SESSION_AGENT_MANAGER_H
#define HOST_SESSION_AGENT_MANAGER_H

#include "base/ipc/ipc_server.h"
#include "base/location.h"
#include "base/threading/thread_checker.h"
#include "base/threading/waitable_timer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace base {
class IpcChannel;
class TaskRunner;
} // namespace base

namespace host {

// Brings an agent process into a login session and waits for it: serves a fresh pipe, has the
// subclass (AgentHost) start the agent with the pipe's id on its command line, and hands the
// agent's connection to the subclass. Only the process that was started may attach, and only once
// per attach: the pipe belongs to the agent's user, a connection of any other process is refused,
// and the first accepted one ends the serving. An agent that has not attached within
// kSessionAttachTimeout of its start is given up. Every attach that fails (the agent cannot be
// started, or does not attach in time) is reported once to the subclass, with its reason in words.
//
// Lives on the thread of its task runner, which must run a TYPE_ASIO loop.
class SessionAgentManager : public base::IpcServer::Delegate
{
public:
    enum class State : int32_t
    {
        ATTACHED = 0,
        DETACHING = 1,
        DETACHED = 2,
        STARTING = 3,
        STOPPING = 4,
        STOPPED = 5
    };

    static constexpr std::chrono::milliseconds kSessionAttachTimeout{15000};

    // Starts an agent in |session_id| unless one is attached; a pending attach is abandoned.
    void attachSession(const base::Location& from, uint32_t session_id);
    // Stops waiting for an agent. An attached agent's session is left to the subclass.
    void detachSession(const base::Location& from);

    State state() const { return state_; }
    // The login session of the current or last attach.
    uint32_t sessionId() const { return session_id_; }
    // The pipe of the current or last attach.
    const std::wstring& channelId() const { return channel_id_; }
    // The process started by the current or last attach; 0 before one was started.
    uint32_t agentProcessId() const { return agent_.process_id; }
    // The user that process runs as.
    uint32_t agentProcessUserId() const { return agent_.user_id; }

    static const char* stateToString(State state);

    void setAttachTimeoutForTesting(std::chrono::milliseconds timeout)
    {
        attach_timeout_ = timeout;
    }

protected:
    // The process that may attach.
    struct AgentProcess
    {
        uint32_t process_id = 0;
        uint32_t user_id = 0;
    };

    explicit SessionAgentManager(std::shared_ptr<base::TaskRunner> task_runner);
    // Not virtual: every subclass is owned and destroyed through its own type.
    ~SessionAgentManager();

    void setState(const base::Location& from, State state);

    // base::IpcServer::Delegate implementation.
    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) override;
    void onErrorOccurred() override;

    // Decides whether the agent may be started in |session_id| and calls |done| with why not
    // (empty: it may), inside this call or in a later task of the task runner; a refusal fails
    // the attach with it as the reason. By default every session may have it, at once.
    virtual void checkSession(uint32_t session_id,
                              std::function<void(const std::string& refusal)> done)
    {
        (void)session_id;
        done(std::string());
    }
    // Takes the agent's connected channel.
    virtual void onSessionAttached(std::unique_ptr<base::IpcChannel> channel) = 0;
    // The user the agent for |session_id| will run as; none (logged) when it cannot start there.
    virtual std::optional<uint32_t> agentUserId(uint32_t session_id) = 0;
    // Starts the agent in |session_id| with |channel_id| and tells which process it is; on
    // failure the thread's last error (base/system_error.h) says why.
    virtual bool createProcess(uint32_t session_id, const std::wstring& channel_id,
                               AgentProcess* process) = 0;
    // The attach failed (the state is STOPPED now); |reason| says why, in words a person can act
    // on ("it could not be started: Operation not permitted").
    virtual void onAttachFailed(const std::string& reason) = 0;

    std::shared_ptr<base::TaskRunner> task_runner_;

    // Checks that calls come on the thread of the task runner; the hosts built on this class
    // check theirs with it too.
    [[no_unique_address]] base::ThreadChecker thread_checker_;

private:
    // Stops serving and destroys the server in a later task: the server may be the caller.
    void releaseServer();
    // Gives up the attach under way and reports |reason|.
    void failAttach(const std::string& reason);
    // The rest of the attach, once checkSession() answered.
    void onSessionChecked(const std::string& refusal);

    std::unique_ptr<base::IpcServer> ipc_server_;
    State state_ = State::DETACHED;
    std::wstring channel_id_;
    uint32_t session_id_ = 0;
    AgentProcess agent_;
    // Held while checkSession()'s answer is awaited; the answer counts only while it lives.
    std::shared_ptr<char> check_token_;
    std::chrono::milliseconds attach_timeout_ = kSessionAttachTimeout;
    base::WaitableTimer attach_timer_;

    SessionAgentManager(const SessionAgentManager&) = delete;
    SessionAgentManager& operator=(const SessionAgentManager&) = delete;
};

std::ostream& operator<<(std::ostream& stream, SessionAgentManager::State state);

} // namespace host

#endif // HOST_SESSION_AGENT_MANAGER_H
