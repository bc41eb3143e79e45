#ifndef HOST_USER_SESSION_H
#define HOST_USER_SESSION_H

#include "base/location.h"
#include "base/peer/peer_manager.h"
#include "base/threading/thread_checker.h"
#include "base/win/session_status.h"
#include "host/service/application_pipe.h"
#include "host/service/client_session.h"
#include "host/service/desktop_hub.h"
#include "host/service/desktop_viewers.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace base {
class IpcChannel;
class TaskRunner;
} // namespace base

namespace host {

class ClipboardHub;
class FileAgentHost;

// Serves one login session: the pipe to the desktop application running there
// (ApplicationPipe), the relay connections its offers open and the client sessions of the remote
// viewers on them, and the session's desktop and clipboard agents, whose reports the desktop hub
// and the clipboard hub hand to every desktop viewer. The agents are switched on while desktop
// viewers are connected and the application has not paused the service.
//
// Created, started, restarted and destroyed by the user session manager, on the service's
// thread, where every callback arrives. Client sessions that finish inside their own calls and
// the pipe that closes inside its own callback are destroyed later through deleteSoon.
class UserSession final : public ApplicationPipe::Delegate,
                          public base::PeerManager::Delegate,
                          public DesktopHub::Delegate,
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
    // The pid of the session's file agent while one runs, else 0.
    uint32_t fileAgentProcessId() const;

    // ApplicationPipe::Delegate.
    void onApplicationPipeClosed() final;
    void onApplicationOffer(const proto::ConnectionOffer& offer) final;
    void onKillOrder(const std::string& id) final;
    void onPauseOrder(bool paused) final;
    void onLockOrder(const std::string& id, bool enable) final;

    // base::PeerManager::Delegate.
    void onConnectionState(const proto::ServerConnectionState& state) final;
    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) final;

    // DesktopHub::Delegate.
    void onDesktopSessionEnded() final;
    void onDesktopAgentFailed(const std::string& reason) final;
    void onDesktopSharingStopped(const std::string& reason) final;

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
    // Hands |offer| to the peer manager unless |origin| (empty: the application, else a viewer's
    // id) already keeps |limit| offers waiting; a refused offer is reported to the application
    // as a connection that failed.
    void addOffer(const proto::ConnectionOffer& offer, const std::string& origin, size_t limit);

    // The desktop check of the viewer kept under |key| (id |id|) answered |refusal|.
    void onViewerChecked(uint64_t key, const std::string& id, const std::string& refusal);
    // Makes the client session of a paired viewer that may be served.
    void acceptViewer(std::shared_ptr<base::NetworkChannel> channel,
                      const proto::ConnectionOffer& offer, const std::string& id);
    void addNewClientSession(std::unique_ptr<ClientSession> client_session);
    // Tells the application that the connection |id| ended or was refused here, with |error|
    // and why, in words a person can act on: every end of a connection that the host decides
    // comes with its reason.
    void reportConnectionEnd(const std::string& id, proto::NetError error,
                             const std::string& reason);

    // Ends every desktop viewer, telling the application |reason| for each before its end.
    void endDesktopViewers(const std::string& reason);

    // Both agents, each when one is attached.
    void controlAgents(proto::internal::DesktopControl::Action action);

    std::shared_ptr<base::TaskRunner> task_runner_;
    ApplicationPipe pipe_;
    const Type type_;
    State state_ = State::DETTACHED;
    uint32_t session_id_;

    DesktopViewers viewers_;
    std::vector<std::unique_ptr<ClientSession>> file_transfer_clients_;
    // The system service's file agent of the session, shared by its file-transfer clients; none
    // in a service run as a plain process, whose clients serve files themselves.
    std::unique_ptr<FileAgentHost> file_agent_;

    std::unique_ptr<base::PeerManager> peer_manager_;
    // From start() on.
    std::unique_ptr<DesktopHub> desktop_hub_;
    std::unique_ptr<ClipboardHub> clipboard_hub_;

    Delegate* delegate_;

    // Desktop viewers the relay paired while the session's desktop is checked
    // (checkWaylandDesktop), by the order they came in.
    struct CheckedViewer
    {
        std::shared_ptr<base::NetworkChannel> channel;
        proto::ConnectionOffer offer;
        // The connection id as text, which the application's orders name.
        std::string id;
    };
    std::map<uint64_t, CheckedViewer> checked_viewers_;
    uint64_t next_checked_viewer_ = 0;
    // A check's answer counts only while this lives: it may come after the session has gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;
};

} // namespace host

#endif // HOST_USER_SESSION_H
