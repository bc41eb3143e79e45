/*
 * Forwards clipboard contents to whatever session activeSession() returns and drops them silently
 * when it returns null. The pointer is fetched anew for each call and not stored, so none outlives
 * a detach.
 */
#include "host/service/clipboard_session_proxy.h"

namespace host {

ClipboardSessionProxy::ClipboardSessionProxy() : AgentSessionProxy("Clipboard") {}

ClipboardSessionProxy::~ClipboardSessionProxy() = default;

void ClipboardSessionProxy::injectTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    if (ClipboardSession* session = activeSession())
        session->injectTextOnlyClipboardEvent(event);
}

void ClipboardSessionProxy::injectClipboardEvent(const proto::ClipboardEvent& event)
{
    if (ClipboardSession* session = activeSession())
        session->injectClipboardEvent(event);
}

} // namespace host
