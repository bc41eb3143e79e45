#ifndef HOST_DESKTOP_SESSION_MANAGER_H
#define HOST_DESKTOP_SESSION_MANAGER_H

#include "base/memory/local_shared_ptr.h"
#include "host/desktop_session.h"
#include "host/session_agent_manager.h"

#include <memory>

namespace host {

class DesktopSessionProxy;

// Starts the desktop agent of one login session, owns the session that talks to it and stands
// between that session and the user session, to which it passes everything the desktop
// reports. When the agent is lost while attached, the placeholder session takes its place
// without the user session noticing, so that viewers keep getting frames.
//
// Lives on the thread of its task runner, which must run a TYPE_ASIO loop.
class DesktopSessionManager final : public SessionAgentManager, public DesktopSession::Delegate
{
public:
    // |delegate| must outlive the manager.
    DesktopSessionManager(std::shared_ptr<base::TaskRunner> task_runner,
                          DesktopSession::Delegate* delegate);
    ~DesktopSessionManager();

    // The handle through which the current session is reached.
    base::local_shared_ptr<DesktopSessionProxy> sessionProxy() const { return proxy_; }

protected:
    // SessionAgentManager implementation.
    void onSessionAttached(std::unique_ptr<base::IpcChannel> channel) final;
    std::optional<uint32_t> agentUserId(uint32_t session_id) final;
    bool createProcess(uint32_t session_id, const std::wstring& channel_id,
                       AgentProcess* process) final;

    // DesktopSession::Delegate implementation.
    void onDesktopSessionStarted() final;
    void onDesktopSessionStopped() final;
    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor* mouse_cursor) final;
    void onAudioCaptured(const proto::AudioPacket& audio_packet) final;
    void onCursorPositionChanged(const proto::CursorPosition& cursor_position) final;
    void onScreenListChanged(const proto::ScreenList& list) final;
    void onDragEvent(const proto::DragEvent& event) final;
    void onInputStateEvent(const proto::InputStateEvent& event) final;

private:
    DesktopSession::Delegate* delegate_;
    std::unique_ptr<DesktopSession> session_;
    base::local_shared_ptr<DesktopSessionProxy> proxy_;
};

} // namespace host

#endif // HOST_DESKTOP_SESSION_MANAGER_H
