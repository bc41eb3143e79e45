/*
 * Forwards desktop calls to the session attached at that moment and drops them when none may take
 * them. The forwarding methods ask activeSession(), which gives null while paused or with nothing
 * attached; only injectDragEvent asks session(), which a pause does not affect.
 */
#include "host/service/desktop_session_proxy.h"

namespace host {

DesktopSessionProxy::DesktopSessionProxy() : AgentSessionProxy("Desktop") {}

DesktopSessionProxy::~DesktopSessionProxy() = default;

// The config is not kept here: one given while paused or with nothing attached does not reach a
// session that is resumed or attached later.
void DesktopSessionProxy::configure(const DesktopSession::Config& config)
{
    if (DesktopSession* session = activeSession())
        session->configure(config);
}

void DesktopSessionProxy::selectScreen(const proto::Screen& screen)
{
    if (DesktopSession* session = activeSession())
        session->selectScreen(screen);
}

void DesktopSessionProxy::captureScreen()
{
    if (DesktopSession* session = activeSession())
        session->captureScreen();
}

// Null does not tell a pause from a missing session, and a session may itself answer null.
const base::Frame* DesktopSessionProxy::lastFrame()
{
    if (DesktopSession* session = activeSession())
        return session->lastFrame();
    return nullptr;
}

void DesktopSessionProxy::injectKeyEvent(const proto::KeyEvent& event)
{
    if (DesktopSession* session = activeSession())
        session->injectKeyEvent(event);
}

void DesktopSessionProxy::injectMouseEvent(const proto::MouseEvent& event)
{
    if (DesktopSession* session = activeSession())
        session->injectMouseEvent(event);
}

void DesktopSessionProxy::injectHotkeyEvent(const proto::HotkeyEvent& event)
{
    if (DesktopSession* session = activeSession())
        session->injectHotkeyEvent(event);
}

void DesktopSessionProxy::injectDragEvent(const proto::DragEvent& event)
{
    // Drag and drop finishes what the user began, paused or not.
    if (DesktopSession* current = session())
        current->injectDragEvent(event);
}

void DesktopSessionProxy::injectInputStateEvent(const proto::InputStateEvent& event)
{
    if (DesktopSession* session = activeSession())
        session->injectInputStateEvent(event);
}

} // namespace host
