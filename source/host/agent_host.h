#ifndef HOST_AGENT_HOST_H
#define HOST_AGENT_HOST_H

#include "base/memory/local_shared_ptr.h"
#include "host/agent_launcher.h"
#include "host/clipboard_session_proxy.h"
#include "host/desktop_session_proxy.h"
#include "host/session_agent_manager.h"

#include <memory>

namespace host {

// Brings one agent into a login session and keeps the session that talks to it: starts the
// agent (startAgent), takes its pipe (SessionAgentManager), wraps the pipe in the session
// object, whose reports go straight to the owner's delegate, and makes that session current in
// the proxy through which the owner and the client sessions reach it.
//
// The end of the agent's pipe comes here first. While the owner detaches, the session goes in a
// later task and the delegate hears of the end. An agent lost while attached is replaced by the
// placeholder session when the agent has one (the desktop agent: viewers keep getting frames,
// and the delegate hears only that a session started); otherwise the delegate hears of the end,
// the lost session stays current until the next attach replaces it, and calls through the proxy
// go to its closed pipe.
//
// Lives on the thread of its task runner, which must run a TYPE_ASIO loop. The delegate must
// outlive the host; the proxy may outlive it and names no session once it has gone.
template <class Proxy>
class AgentHost final : public SessionAgentManager
{
public:
    using Session = typename Proxy::Session;
    using Delegate = typename Session::Delegate;

    AgentHost(std::shared_ptr<base::TaskRunner> task_runner, Delegate* delegate);
    ~AgentHost();

    // The handle through which the current session is reached.
    base::local_shared_ptr<Proxy> sessionProxy() const { return proxy_; }

protected:
    // SessionAgentManager implementation.
    void onSessionAttached(std::unique_ptr<base::IpcChannel> channel) final;
    std::optional<uint32_t> agentUserId(uint32_t session_id) final;
    bool createProcess(uint32_t session_id, const std::wstring& channel_id,
                       AgentProcess* process) final;

private:
    // The current session reported the end of its agent, from inside its own call.
    void onAgentEnded();

    Delegate* delegate_;
    std::unique_ptr<Session> session_;
    base::local_shared_ptr<Proxy> proxy_;
};

using DesktopAgentHost = AgentHost<DesktopSessionProxy>;
using ClipboardAgentHost = AgentHost<ClipboardSessionProxy>;

extern template class AgentHost<DesktopSessionProxy>;
extern template class AgentHost<ClipboardSessionProxy>;

} // namespace host

#endif // HOST_AGENT_HOST_H
