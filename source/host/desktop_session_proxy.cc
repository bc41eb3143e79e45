/*
 * Forwards calls to the current desktop session through a raw pointer that it does not own. Each
 * forwarding method drops its call when no session is attached, and most also drop it while
 * paused; nothing is queued for later. Whoever destroys a session must call detach() first.
 */
#include "host/desktop_session_proxy.h"

#include "base/logging.h"

namespace host {

DesktopSessionProxy::DesktopSessionProxy() = default;

DesktopSessionProxy::~DesktopSessionProxy() = default;

void DesktopSessionProxy::attachAndStart(DesktopSession* desktop_session)
{
    LOG(INFO) << "Desktop session attach";
    // Stored before start(), so that a call made through the proxy during the start already
    // reaches the session. A null argument only clears the pointer.
    desktop_session_ = desktop_session;
    if (desktop_session_)
        desktop_session_->start();
}

void DesktopSessionProxy::stopAndDettach()
{
    LOG(INFO) << "Desktop session dettach";
    if (!desktop_session_)
        return;
    // The pointer is cleared only after stop() has returned, so the session can still be reached
    // through the proxy while it stops.
    desktop_session_->stop();
    desktop_session_ = nullptr;
}

void DesktopSessionProxy::detach()
{
    // The channel id, the agent's user and the paused flag stay as they are and carry over to the
    // next session.
    desktop_session_ = nullptr;
}

void DesktopSessionProxy::control(proto::internal::DesktopControl::Action action)
{
    // Control actions ignore the pause; only a missing session stops them.
    if (desktop_session_)
        desktop_session_->control(action);
}

void DesktopSessionProxy::configure(const DesktopSession::Config& config)
{
    // A configuration that arrives while paused is lost, so it has to be sent again after the
    // pause.
    if (desktop_session_ && !paused_)
        desktop_session_->configure(config);
}

void DesktopSessionProxy::selectScreen(const proto::Screen& screen)
{
    if (desktop_session_ && !paused_)
        desktop_session_->selectScreen(screen);
}

void DesktopSessionProxy::captureScreen()
{
    if (desktop_session_ && !paused_)
        desktop_session_->captureScreen();
}

const base::Frame* DesktopSessionProxy::lastFrame()
{
    if (desktop_session_ && !paused_)
        return desktop_session_->lastFrame();
    return nullptr;
}

void DesktopSessionProxy::injectKeyEvent(const proto::KeyEvent& event)
{
    if (desktop_session_ && !paused_)
        desktop_session_->injectKeyEvent(event);
}

void DesktopSessionProxy::injectMouseEvent(const proto::MouseEvent& event)
{
    if (desktop_session_ && !paused_)
        desktop_session_->injectMouseEvent(event);
}

void DesktopSessionProxy::injectHotkeyEvent(const proto::HotkeyEvent& event)
{
    if (desktop_session_ && !paused_)
        desktop_session_->injectHotkeyEvent(event);
}

void DesktopSessionProxy::injectDragEvent(const proto::DragEvent& event)
{
    // Drag and drop finishes what the user began, paused or not.
    if (desktop_session_)
        desktop_session_->injectDragEvent(event);
}

void DesktopSessionProxy::injectInputStateEvent(const proto::InputStateEvent& event)
{
    if (desktop_session_ && !paused_)
        desktop_session_->injectInputStateEvent(event);
}

} // namespace host
