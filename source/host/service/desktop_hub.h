#ifndef HOST_DESKTOP_HUB_H
#define HOST_DESKTOP_HUB_H

#include "base/location.h"
#include "base/memory/local_shared_ptr.h"
#include "base/threading/thread_checker.h"
#include "base/threading/waitable_timer.h"
#include "host/service/agent_host.h"
#include "host/service/desktop_session.h"

#include <chrono>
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
// cannot be brought into the session is reported to the delegate with the reason, and so is a
// desktop that gives no picture within kNoPictureTimeout of its viewers' sharing starting.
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

    // How long an attached desktop may take to give its first picture once its viewers' sharing
    // has started. A desktop capturer's own start (a compositor's stream, a screen's first read)
    // takes at most a few seconds; one that has given nothing for this long has a server that
    // never delivers (a hung compositor, an X server that stopped answering), and the viewers
    // would otherwise sit connected to a black screen with nobody told why.
    static constexpr std::chrono::milliseconds kNoPictureTimeout{20000};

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
    // With viewers, not paused and a desktop attached that has given no picture since its
    // sharing started, the wait for that picture begins (kNoPictureTimeout).
    void configureViewers();
    // The viewers' sharing was disabled (the last viewer left, or the application paused): the
    // wait for a picture ends, and the next sharing waits for a picture of its own.
    void onSharingDisabled();

    // Makes the hubs made afterwards wait |timeout| instead of kNoPictureTimeout; tests.
    static void setNoPictureTimeoutForTesting(std::chrono::milliseconds timeout);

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
    void onNoPicture();

    const DesktopViewers& viewers_;
    Delegate* delegate_;
    std::unique_ptr<AgentHost<DesktopSessionProxy>> agent_host_;
    base::local_shared_ptr<DesktopSessionProxy> proxy_;

    const std::chrono::milliseconds no_picture_timeout_;
    // Runs while an attached desktop owes its viewers their first picture.
    base::WaitableTimer picture_timer_;
    // A desktop session is attached (the agent's or the placeholder).
    bool attached_ = false;
    // The attached desktop gave a picture since the viewers' sharing last started.
    bool picture_seen_ = false;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopHub(const DesktopHub&) = delete;
    DesktopHub& operator=(const DesktopHub&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_HUB_H
