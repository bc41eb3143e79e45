#ifndef HOST_AGENT_HOST_H
#define HOST_AGENT_HOST_H

#include "base/memory/local_shared_ptr.h"
#include "host/service/agent_launcher.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_session_proxy.h"
#include "host/service/session_agent_manager.h"

#include <chrono>
#include <memory>
#include <string>

namespace host {

// What the owner of an agent host decides and hears about the agent's process.
class AgentListener
{
public:
    // Whether an agent that ended unasked is to be started again now.
    virtual bool isAgentNeeded() = 0;
    // The agent could not be brought (or brought back) into the session; |reason| in words a
    // person can act on.
    virtual void onAgentFailed(const std::string& reason) = 0;

protected:
    ~AgentListener() = default;
};

// Brings one agent into a login session and keeps the session that talks to it: starts the
// agent (startAgent), takes its pipe (SessionAgentManager), wraps the pipe in the session
// object, whose reports go straight to the owner's delegate, and makes that session current in
// the proxy through which the owner and the client sessions reach it.
//
// The end of the agent's pipe comes here first. While the owner detaches, the session goes in a
// later task and the delegate hears of the end. An agent lost while attached (it crashed or was
// killed) is logged with one warning and replaced by the placeholder session when the agent has
// one (the desktop agent: viewers keep getting frames, and the delegate hears only that a session
// started); otherwise the delegate hears of the end, the lost session stays current until the
// next attach replaces it, and calls through the proxy go to its closed pipe. While the listener
// says the agent is needed, a lost agent is started again at once, up to kMaxRestartsInARow
// times in a row (an agent that stayed for kSteadyRunTime starts a new row); past that it is
// given up as an attach that failed, until the owner attaches again.
//
// Lives on the thread of its task runner, which must run a TYPE_ASIO loop. The delegate must
// outlive the host; the proxy may outlive it and names no session once it has gone.
template <class Proxy>
class AgentHost final : public SessionAgentManager
{
public:
    using Session = typename Proxy::Session;
    using Delegate = typename Session::Delegate;

    using Listener = AgentListener;

    // An agent that crashes at once is started this many times in a row, then given up.
    static constexpr int kMaxRestartsInARow = 3;
    // An agent that stayed this long was not crashing at once: its loss starts a new row.
    static constexpr std::chrono::seconds kSteadyRunTime{60};

    AgentHost(std::shared_ptr<base::TaskRunner> task_runner, Delegate* delegate);
    ~AgentHost();

    // The handle through which the current session is reached.
    base::local_shared_ptr<Proxy> sessionProxy() const { return proxy_; }

    // |listener| must outlive the host; null: lost agents are not started again and failures go
    // to the log only.
    void setListener(Listener* listener) { listener_ = listener; }

    // Starts the agent of |session_id| when none is attached or starting, or the placeholder
    // stands in for a lost one; a new row of restarts begins.
    void ensureAttached(uint32_t session_id);

protected:
    // SessionAgentManager implementation.
    void checkSession(uint32_t session_id,
                      std::function<void(const std::string& refusal)> done) final;
    void onSessionAttached(std::unique_ptr<base::IpcChannel> channel) final;
    std::optional<uint32_t> agentUserId(uint32_t session_id) final;
    bool createProcess(uint32_t session_id, const std::wstring& channel_id,
                       AgentProcess* process) final;
    void onAttachFailed(const std::string& reason) final;

private:
    // The current session reported the end of its agent, from inside its own call.
    void onAgentEnded();
    // Starts the lost agent again when the listener needs it and the row allows.
    void restartLostAgent();

    Delegate* delegate_;
    Listener* listener_ = nullptr;
    // The placeholder stands in for a lost agent.
    bool lost_ = false;
    int restarts_in_a_row_ = 0;
    std::chrono::steady_clock::time_point attached_at_;
    // The session as the check of the attach under way read it, for the agent's start.
    base::win::SessionEnvironment environment_;
    // The checks' answers come as tasks, which may run after this object has gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    std::unique_ptr<Session> session_;
    base::local_shared_ptr<Proxy> proxy_;
};

using DesktopAgentHost = AgentHost<DesktopSessionProxy>;
using ClipboardAgentHost = AgentHost<ClipboardSessionProxy>;

extern template class AgentHost<DesktopSessionProxy>;
extern template class AgentHost<ClipboardSessionProxy>;

} // namespace host

#endif // HOST_AGENT_HOST_H
