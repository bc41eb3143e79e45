#ifndef HOST_DESKTOP_HUB_H
#define HOST_DESKTOP_HUB_H

#include "base/location.h"
#include "base/memory/local_shared_ptr.h"
#include "base/threading/thread_checker.h"
#include "host/service/agent_host.h"
#include "host/service/desktop_session.h"

#include <cstdint>
#include <memory>
#include <string>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

struct DesktopViewers;

// The desktop side of a user session: keeps the session's desktop agent (through its agent host)
// and hands what the desktop reports (frames, sound, cursor positions, screen lists, drag and
// input-lock events) to every desktop viewer. Frames and sound in flight when the application
// paused the service stay here. A desktop session that starts while viewers are connected and the
// service is not paused is switched on, and the viewers' combined configuration follows. A
// desktop agent lost while viewers are connected is started again (see AgentHost); one that
// cannot be brought into the session is reported to the delegate with the reason.
//
// Created and destroyed by the user session, on the service's thread, where every report
// arrives. |viewers| and |delegate| must outlive the hub.
class DesktopHub final : public DesktopSession::Delegate, public AgentListener
{
public:
    class Delegate
    {
    public:
        // The desktop agent's session ended while the hub detached.
        virtual void onDesktopSessionEnded() = 0;
        // The desktop agent could not be started, or was lost and given up; no picture comes
        // until a later attach succeeds. |reason| in words a person can act on.
        virtual void onDesktopAgentFailed(const std::string& reason) = 0;
        // The person at the computer stopped the sharing with the desktop's own control: the
        // viewers of now see and drive nothing more. |reason| in words a person can act on.
        virtual void onDesktopSharingStopped(const std::string& reason) = 0;

    protected:
        ~Delegate() = default;
    };

    DesktopHub(std::shared_ptr<base::TaskRunner> task_runner, const DesktopViewers& viewers,
               Delegate* delegate);
    ~DesktopHub();

    // The handle through which the user session and the viewers reach the desktop.
    const base::local_shared_ptr<DesktopSessionProxy>& proxy() const { return proxy_; }

    // Starts the desktop agent of |session_id| unless one is attached.
    void attach(uint32_t session_id);
    // Gives up the agent: stops waiting for it and stops its session.
    void detach();
    // For a viewer that joins: starts the desktop agent of |session_id| unless one is attached
    // or on its way (a lost or failed one is tried again).
    void ensureAgent(uint32_t session_id);

    // Sends the viewers' combined configuration to the desktop and asks for a picture; nothing
    // without viewers. Both are dropped while paused or while no desktop session is attached.
    void configureViewers();

    // DesktopSession::Delegate.
    void onDesktopSessionStarted() final;
    void onDesktopSessionStopped() final;
    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor* mouse_cursor) final;
    void onAudioCaptured(const proto::AudioPacket& audio_packet) final;
    void onCursorPositionChanged(const proto::CursorPosition& cursor_position) final;
    void onScreenListChanged(const proto::ScreenList& list) final;
    void onDragEvent(const proto::DragEvent& event) final;
    void onInputStateEvent(const proto::InputStateEvent& event) final;
    void onSharingStopped(const std::string& reason) final;

    // AgentListener.
    bool isAgentNeeded() final;
    void onAgentFailed(const std::string& reason) final;

private:
    const DesktopViewers& viewers_;
    Delegate* delegate_;
    std::unique_ptr<AgentHost<DesktopSessionProxy>> agent_host_;
    base::local_shared_ptr<DesktopSessionProxy> proxy_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopHub(const DesktopHub&) = delete;
    DesktopHub& operator=(const DesktopHub&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_HUB_H
