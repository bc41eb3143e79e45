#ifndef HOST_DESKTOP_SESSION_PROXY_H
#define HOST_DESKTOP_SESSION_PROXY_H

#include "base/memory/local_shared_ptr.h"
#include "host/service/agent_session_proxy.h"
#include "host/service/desktop_session.h"

namespace host {

// The handle to the current desktop session of the login session: the agent's, or the
// placeholder that stands in for a lost agent. Capture, configuration and most input are dropped
// while the proxy is paused; drag and drop finishes what the user began, paused or not.
//
// Shared by its holders on the service's thread, as AgentSessionProxy says.
class DesktopSessionProxy final : public AgentSessionProxy<DesktopSession>
{
public:
    DesktopSessionProxy();
    ~DesktopSessionProxy();

    void configure(const DesktopSession::Config& config);
    void selectScreen(const proto::Screen& screen);
    void captureScreen();
    // The attached session's latest picture; null while none is attached or while paused.
    const base::Frame* lastFrame();
    void injectKeyEvent(const proto::KeyEvent& event);
    void injectMouseEvent(const proto::MouseEvent& event);
    void injectHotkeyEvent(const proto::HotkeyEvent& event);
    void injectDragEvent(const proto::DragEvent& event);
    void injectInputStateEvent(const proto::InputStateEvent& event);
};

} // namespace host

#endif // HOST_DESKTOP_SESSION_PROXY_H
