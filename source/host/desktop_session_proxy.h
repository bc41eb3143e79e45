#ifndef HOST_DESKTOP_SESSION_PROXY_H
#define HOST_DESKTOP_SESSION_PROXY_H

#include "base/memory/local_shared_ptr.h"
#include "host/desktop_session.h"

#include <cstdint>
#include <string>

namespace host {

// The handle through which the user session and its client sessions reach whatever desktop
// session of the login session is current. Calls made while no session is attached are dropped;
// capture, configuration and most input are also dropped while the proxy is paused.
//
// Shared by its holders on the service's thread. The desktop session manager attaches and
// detaches sessions, so the proxy never names a destroyed one.
class DesktopSessionProxy : public base::enable_local_shared_from_this<DesktopSessionProxy>
{
public:
    DesktopSessionProxy();
    ~DesktopSessionProxy();

    // Makes |desktop_session| current and starts it.
    void attachAndStart(DesktopSession* desktop_session);
    // Stops the current session and forgets it.
    void stopAndDettach();
    // Forgets the current session without a call to it: it is about to go.
    void detach();

    void setPaused(bool enable) { paused_ = enable; }
    bool isPaused() const { return paused_; }

    // The desktop agent's pipe; the name of its cursor pipe is made from it.
    const std::wstring& channelId() const { return channel_id_; }
    void setChannelId(const std::wstring& channel_id) { channel_id_ = channel_id; }
    // The user the desktop agent runs as: only that user's cursor pipe is trusted.
    uint32_t agentUserId() const { return agent_user_id_; }
    void setAgentUserId(uint32_t user_id) { agent_user_id_ = user_id; }

    void control(proto::internal::DesktopControl::Action action);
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

private:
    DesktopSession* desktop_session_ = nullptr;
    std::wstring channel_id_;
    uint32_t agent_user_id_ = 0;
    bool paused_ = false;

    DesktopSessionProxy(const DesktopSessionProxy&) = delete;
    DesktopSessionProxy& operator=(const DesktopSessionProxy&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_SESSION_PROXY_H
