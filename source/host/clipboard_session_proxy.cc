/*
 * Passes calls on to the attached session or drops them; nothing is queued for a later session or
 * for the end of a pause. The session is borrowed: whoever attached it must call detach() before
 * destroying it.
 */
#include "host/clipboard_session_proxy.h"

#include "base/logging.h"

namespace host {

ClipboardSessionProxy::ClipboardSessionProxy() = default;

ClipboardSessionProxy::~ClipboardSessionProxy() = default;

void ClipboardSessionProxy::attachAndStart(ClipboardSession* clipboard_session)
{
    LOG(INFO) << "Clipboard session attach";
    // Set before start(), so a call that comes back into the proxy from there already reaches the
    // new session. Null leaves no session attached.
    clipboard_session_ = clipboard_session;
    if (clipboard_session_)
        clipboard_session_->start();
}

void ClipboardSessionProxy::detach()
{
    clipboard_session_ = nullptr;
}

void ClipboardSessionProxy::control(proto::internal::DesktopControl::Action action)
{
    // Not held back by a pause, unlike clipboard contents.
    if (clipboard_session_)
        clipboard_session_->control(action);
}

void ClipboardSessionProxy::injectTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    if (clipboard_session_ && !paused_)
        clipboard_session_->injectTextOnlyClipboardEvent(event);
}

void ClipboardSessionProxy::injectClipboardEvent(const proto::ClipboardEvent& event)
{
    if (clipboard_session_ && !paused_)
        clipboard_session_->injectClipboardEvent(event);
}

} // namespace host
