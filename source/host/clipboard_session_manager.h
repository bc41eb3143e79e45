#ifndef HOST_CLIPBOARD_SESSION_MANAGER_H
#define HOST_CLIPBOARD_SESSION_MANAGER_H

#include "base/memory/local_shared_ptr.h"
#include "host/clipboard_session.h"
#include "host/session_agent_manager.h"

#include <memory>

namespace host {

class ClipboardSessionProxy;

// Starts the clipboard agent of one login session, owns the session that talks to it and passes
// the user's clipboard changes to the user session. A lost agent is reported, and the next
// attach starts a new one.
//
// Lives on the thread of its task runner, which must run a TYPE_ASIO loop.
class ClipboardSessionManager final : public SessionAgentManager, public ClipboardSession::Delegate
{
public:
    // |delegate| may be null; otherwise it must outlive the manager.
    ClipboardSessionManager(std::shared_ptr<base::TaskRunner> task_runner,
                            ClipboardSession::Delegate* delegate);
    ~ClipboardSessionManager();

    // The handle through which the current session is reached.
    base::local_shared_ptr<ClipboardSessionProxy> sessionProxy() const { return proxy_; }

protected:
    // SessionAgentManager implementation.
    void onSessionAttached(std::unique_ptr<base::IpcChannel> channel) final;
    std::optional<uint32_t> agentUserId(uint32_t session_id) final;
    bool createProcess(uint32_t session_id, const std::wstring& channel_id,
                       AgentProcess* process) final;

    // ClipboardSession::Delegate implementation.
    void onClipboardSessionStarted() final;
    void onClipboardSessionStopped() final;
    void onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event) final;
    void onClipboardEvent(const proto::ClipboardEvent& event) final;

private:
    ClipboardSession::Delegate* delegate_;
    base::local_shared_ptr<ClipboardSessionProxy> proxy_;
    std::unique_ptr<ClipboardSession> session_;
};

} // namespace host

#endif // HOST_CLIPBOARD_SESSION_MANAGER_H
