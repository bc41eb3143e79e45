#ifndef HOST_CLIPBOARD_HUB_H
#define HOST_CLIPBOARD_HUB_H

#include "base/memory/local_shared_ptr.h"
#include "base/threading/thread_checker.h"
#include "host/service/agent_host.h"
#include "host/service/clipboard_session.h"

#include <cstdint>
#include <memory>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

struct DesktopViewers;

// The clipboard side of a user session: keeps the session's clipboard agent (through its agent
// host) and hands the user's clipboard changes to every desktop viewer, texts to the viewer's
// own session and full contents to its data-transfer session. A clipboard session that starts
// while viewers are connected and the service is not paused is switched on. A clipboard agent
// lost while viewers are connected is started again (see AgentHost), else with the next viewer.
//
// Created and destroyed by the user session, on the service's thread, where every report
// arrives. |viewers| must outlive the hub.
class ClipboardHub final : public ClipboardSession::Delegate, public AgentListener
{
public:
    ClipboardHub(std::shared_ptr<base::TaskRunner> task_runner, const DesktopViewers& viewers);
    ~ClipboardHub();

    // The handle through which the user session and the viewers reach the clipboard.
    const base::local_shared_ptr<ClipboardSessionProxy>& proxy() const { return proxy_; }

    // Starts the clipboard agent of |session_id| unless one is attached.
    void attach(uint32_t session_id);
    // Stops waiting for the agent; an attached session ends with its agent's pipe.
    void detach();
    // For a viewer that joins: starts the clipboard agent of |session_id| unless one is attached
    // or on its way (a lost or failed one is tried again).
    void ensureAgent(uint32_t session_id);

    // ClipboardSession::Delegate.
    void onClipboardSessionStarted() final;
    void onClipboardSessionStopped() final;
    void onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event) final;
    void onClipboardEvent(const proto::ClipboardEvent& event) final;

    // AgentListener. The viewers lose only the clipboard without it: the failure is logged.
    bool isAgentNeeded() final;
    void onAgentFailed(const std::string& reason) final;

private:
    const DesktopViewers& viewers_;
    std::unique_ptr<AgentHost<ClipboardSessionProxy>> agent_host_;
    base::local_shared_ptr<ClipboardSessionProxy> proxy_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ClipboardHub(const ClipboardHub&) = delete;
    ClipboardHub& operator=(const ClipboardHub&) = delete;
};

} // namespace host

#endif // HOST_CLIPBOARD_HUB_H
