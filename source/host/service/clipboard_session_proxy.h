#ifndef HOST_CLIPBOARD_SESSION_PROXY_H
#define HOST_CLIPBOARD_SESSION_PROXY_H

#include "base/memory/local_shared_ptr.h"
#include "host/service/agent_session_proxy.h"
#include "host/service/clipboard_session.h"

namespace host {

// The handle to the clipboard session of the login session. Clipboard contents are dropped while
// the proxy is paused.
//
// Shared by its holders on the service's thread, as AgentSessionProxy says.
class ClipboardSessionProxy final : public AgentSessionProxy<ClipboardSession>
{
public:
    ClipboardSessionProxy();
    ~ClipboardSessionProxy();

    void injectTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event);
    void injectClipboardEvent(const proto::ClipboardEvent& event);
};

} // namespace host

#endif // HOST_CLIPBOARD_SESSION_PROXY_H
