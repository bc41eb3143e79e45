#ifndef HOST_CLIPBOARD_SESSION_PROXY_H
#define HOST_CLIPBOARD_SESSION_PROXY_H

#include "base/memory/local_shared_ptr.h"
#include "host/clipboard_session.h"

namespace host {

// The handle through which the user session and its client sessions reach the clipboard
// session of the login session. Calls made while no session is attached are dropped; clipboard
// contents are also dropped while the proxy is paused.
//
// Shared by its holders on the service's thread. The clipboard session manager detaches a
// session before it is destroyed, so the proxy never names a destroyed one.
class ClipboardSessionProxy : public base::enable_local_shared_from_this<ClipboardSessionProxy>
{
public:
    ClipboardSessionProxy();
    ~ClipboardSessionProxy();

    // Makes |clipboard_session| current and starts it.
    void attachAndStart(ClipboardSession* clipboard_session);
    // Forgets the current session without a call to it: it is about to go.
    void detach();

    void setPaused(bool enable) { paused_ = enable; }
    bool isPaused() const { return paused_; }

    void control(proto::internal::DesktopControl::Action action);
    void injectTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event);
    void injectClipboardEvent(const proto::ClipboardEvent& event);

private:
    ClipboardSession* clipboard_session_ = nullptr;
    bool paused_ = false;

    ClipboardSessionProxy(const ClipboardSessionProxy&) = delete;
    ClipboardSessionProxy& operator=(const ClipboardSessionProxy&) = delete;
};

} // namespace host

#endif // HOST_CLIPBOARD_SESSION_PROXY_H
