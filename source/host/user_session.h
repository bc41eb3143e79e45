#ifndef HOST_USER_SESSION_H
#define HOST_USER_SESSION_H

#include "base/ipc/ipc_channel.h"
#include "base/location.h"
#include "base/memory/local_shared_ptr.h"
#include "base/peer/peer_manager.h"
#include "base/threading/thread_checker.h"
#include "base/win/session_status.h"
#include "host/client_session.h"
#include "host/clipboard_session.h"
#include "host/desktop_session.h"
#include "proto/host_ui.pb.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

template <class Proxy>
class AgentHost;
class ClipboardSessionProxy;
class DesktopSessionProxy;

// Serves one login session: the pipe to the desktop application running there, the relay
// connections its offers open and the client sessions of the remote viewers on them, and the
// session's desktop and clipboard agents. Frames, sound, cursors, screen lists and clipboard
// contents flow from the agents to every desktop viewer; the agents are switched on while
// desktop viewers are connected and the application has not paused the service.
//
// Created, started, restarted and destroyed by the user session manager, on the service's
// thread, where every callback arrives. Client sessions that finish inside their own calls and
// the pipe that closes inside its own callback are destroyed later through deleteSoon.
class UserSession final : public base::IpcChannel::Listener,
                          public base::PeerManager::Delegate,
                          public ClipboardSession::Delegate,
                          public DesktopSession::Delegate,
                          public ClientSession::Delegate
{
public:
    enum class State : int32_t
    {
        STARTED = 0,
        DETTACHED = 1,
        FINISHED = 2
    };

    enum class Type : int32_t
    {
        CONSOLE = 0,
        RDP = 1
    };

    class Delegate
    {
    public:
        // The session has reached FINISHED; the owner removes it later, not from inside this
        // call.
        virtual void onUserSessionFinished() = 0;

    protected:
        ~Delegate() = default;
    };

    // |channel| is the application's pipe, connected and not yet reading; |delegate| must
    // outlive the session.
    UserSession(std::shared_ptr<base::TaskRunner> task_runner, uint32_t session_id,
                std::unique_ptr<base::IpcChannel> channel, Delegate* delegate);
    ~UserSession() final;

    static const char* stateToString(State state);
    static const char* typeToString(Type type);

    // Once, right after construction: starts the agents and reads the pipe.
    void start();
    // A new pipe of the same login session (or none) takes the place of the former one.
    void restart(std::unique_ptr<base::IpcChannel> channel);
    void stop(const base::Location& location);

    // Every session event of the service, whichever session it concerns.
    void onUserSessionEvent(base::win::SessionStatus status, uint32_t session_id);

    uint32_t sessionId() const { return session_id_; }
    State state() const { return state_; }
    Type type() const { return type_; }

    // base::IpcChannel::Listener.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

    // base::PeerManager::Delegate.
    void onConnectionState(const proto::ServerConnectionState& state) final;
    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) final;

    // ClipboardSession::Delegate.
    void onClipboardSessionStarted() final;
    void onClipboardSessionStopped() final;
    void onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event) final;
    void onClipboardEvent(const proto::ClipboardEvent& event) final;

    // DesktopSession::Delegate.
    void onDesktopSessionStarted() final;
    void onDesktopSessionStopped() final;
    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor* mouse_cursor) final;
    void onAudioCaptured(const proto::AudioPacket& audio_packet) final;
    void onCursorPositionChanged(const proto::CursorPosition& cursor_position) final;
    void onScreenListChanged(const proto::ScreenList& list) final;
    void onDragEvent(const proto::DragEvent& event) final;
    void onInputStateEvent(const proto::InputStateEvent& event) final;

    // ClientSession::Delegate.
    void onClientSessionConfigured() final;
    void onClientSessionFinished() final;
    void onClientSessionVideoRecording(const std::string& id, bool started) final;
    void onClientSessionFileManager(const std::string& id,
                                    const proto::ConnectionOffer& offer) final;

    // Offers that may wait for the relay at once. Each holds a socket (and a TLS stream) until the
    // relay answers or the connect limit ends it, and the service's descriptors are shared by the
    // applications of every user: without a bound, one application, or one viewer asking for
    // file transfer again and again, could leave no descriptor for anyone else.
    // The application hands down one offer per viewer that calls in; a few at once is plenty.
    static constexpr size_t kMaxPendingApplicationOffers = 32;
    // A viewer opens its file manager's connection one at a time.
    static constexpr size_t kMaxPendingViewerOffers = 4;

private:
    // |notify|: tell the owner that the session has finished.
    void stopImpl(const base::Location& location, bool notify);
    void setState(const base::Location& location, State state);
    void attachAgents();
    void readServiceControl(const proto::internal::ServiceControl& control);
    void setPaused(bool paused);
    // Hands |offer| to the peer manager unless |origin| (empty: the application, else a viewer's
    // id) already keeps |limit| offers waiting; a refused offer is reported to the application
    // as a connection that failed.
    void addOffer(const proto::ConnectionOffer& offer, const std::string& origin, size_t limit);

    void addNewClientSession(std::unique_ptr<ClientSession> client_session);
    void killClientSession(const std::string& id);
    void lockClientSessionControl(const std::string& id, bool enable);

    void sendVersion();
    void sendConnectEvent(const ClientSession& client_session);
    void sendDisconnectEvent(const std::string& id);
    void sendOutgoingMessage();

    // Both agents, each when one is attached.
    void controlAgents(proto::internal::DesktopControl::Action action);

    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<base::IpcChannel> channel_;
    const Type type_;
    State state_ = State::DETTACHED;
    uint32_t session_id_;

    std::vector<std::unique_ptr<ClientSession>> desktop_clients_;
    std::vector<std::unique_ptr<ClientSession>> file_transfer_clients_;

    std::unique_ptr<base::PeerManager> peer_manager_;
    std::unique_ptr<AgentHost<DesktopSessionProxy>> desktop_agent_host_;
    std::unique_ptr<AgentHost<ClipboardSessionProxy>> clipboard_agent_host_;
    base::local_shared_ptr<DesktopSessionProxy> desktop_session_proxy_;
    base::local_shared_ptr<ClipboardSessionProxy> clipboard_session_proxy_;

    Delegate* delegate_;

    // The application's pause order, which holds until the application resumes: neither a new
    // viewer, nor the last one leaving, nor a restarted agent switches the agents back on.
    bool paused_ = false;

    proto::internal::UiToService incoming_message_;
    proto::internal::ServiceToUi outgoing_message_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;
};

} // namespace host

#endif // HOST_USER_SESSION_H
