#include "host/service/user_session.h"

#include "base/logging.h"
#include "base/memory/allocator_policy.h"
#include "base/net/connection_id.h"
#include "base/task_runner.h"
#include "base/win/login_session_win.h"
#include "host/service/client_session_desktop.h"
#include "host/service/client_session_file_transfer.h"
#include "host/service/clipboard_hub.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_session_proxy.h"
#include "host/service/file_agent_host.h"
#include "host/service/session_process_util.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace host {

namespace {

using Action = proto::internal::DesktopControl;

// What the application hears of a connection its own order ended before its session was made.
constexpr char kKilledReason[] = "ended by the application's order before it was made";

bool isDesktopType(proto::SessionType type)
{
    return type == proto::SESSION_TYPE_DESKTOP_MANAGE || type == proto::SESSION_TYPE_DESKTOP_VIEW;
}

} // namespace

UserSession::UserSession(std::shared_ptr<base::TaskRunner> task_runner, uint32_t session_id,
                         std::unique_ptr<base::IpcChannel> channel, Delegate* delegate)
    : task_runner_(std::move(task_runner)),
      pipe_(task_runner_, std::move(channel), this),
      type_([session_id]() {
          const uint32_t console_session_id = base::win::activeConsoleSessionId();
          if (console_session_id == base::win::kInvalidSessionId)
              LOG(WARNING) << "Invalid console session ID";
          return console_session_id == session_id ? Type::CONSOLE : Type::RDP;
      }()),
      session_id_(session_id),
      delegate_(delegate)
{
    LOG(INFO) << "Ctor (session ID: " << session_id_ << " type: " << typeToString(type_) << ")";
    CHECK(task_runner_);
    CHECK(pipe_.isOpen());
    CHECK(delegate_);
}

UserSession::~UserSession()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor (session ID: " << session_id_ << " type: " << typeToString(type_)
              << " state: " << stateToString(state_) << ")";
    // The owner is destroying the session, or has already let it go: nobody is told.
    stopImpl(FROM_HERE, /* notify= */ false);

    // Client sessions hold the proxies; they go before the hubs whose agent hosts attach them.
    file_transfer_clients_.clear();
    file_agent_.reset();
    viewers_.clients.clear();
    clipboard_hub_.reset();
    desktop_hub_.reset();
    peer_manager_.reset();
}

// static
const char* UserSession::stateToString(State state)
{
    switch (state)
    {
        case State::STARTED:
            return "STARTED";
        case State::DETTACHED:
            return "DETTACHED";
        case State::FINISHED:
            return "FINISHED";
    }
    return "UNKNOWN";
}

// static
const char* UserSession::typeToString(Type type)
{
    switch (type)
    {
        case Type::CONSOLE:
            return "CONSOLE";
        case Type::RDP:
            return "RDP";
    }
    return "UNKNOWN";
}

uint32_t UserSession::fileAgentProcessId() const
{
    return file_agent_ ? file_agent_->runningAgentProcessId() : 0;
}

void UserSession::start()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "User session started";

    peer_manager_ = std::make_unique<base::PeerManager>(task_runner_, this);

    desktop_hub_ = std::make_unique<DesktopHub>(task_runner_, viewers_, this);
    desktop_hub_->attach(session_id_);

    clipboard_hub_ = std::make_unique<ClipboardHub>(task_runner_, viewers_);
    clipboard_hub_->attach(session_id_);

    if (!isProcessMode())
        file_agent_ = std::make_unique<FileAgentHost>(task_runner_);

    pipe_.open();
    setState(FROM_HERE, State::STARTED);
}

void UserSession::restart(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    pipe_.replace(std::move(channel));

    LOG(INFO) << "User session restarted " << (pipe_.isOpen() ? "WITH" : "WITHOUT")
              << " connection to UI";

    attachAgents();

    if (pipe_.isOpen())
    {
        pipe_.open();
        for (const std::unique_ptr<ClientSession>& client : viewers_.clients)
            pipe_.sendConnectEvent(client->id());
        for (const std::unique_ptr<ClientSession>& client : file_transfer_clients_)
            pipe_.sendConnectEvent(client->id());
    }
    else
    {
        LOG(INFO) << "IPC channel does NOT exist";
    }

    setState(FROM_HERE, State::STARTED);
}

void UserSession::stop(const base::Location& location)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    stopImpl(location, /* notify= */ true);
}

void UserSession::stopImpl(const base::Location& location, bool notify)
{
    if (state_ == State::DETTACHED)
        return;

    setState(location, State::DETTACHED);

    pipe_.close();

    if (desktop_hub_)
        desktop_hub_->detach();

    if (clipboard_hub_)
        clipboard_hub_->detach();

    // Each stop removes its session from the list through onClientSessionFinished; the sessions
    // to stop are taken by identity first, so that each is stopped exactly once.
    std::vector<ClientSession*> to_stop;
    for (const std::unique_ptr<ClientSession>& client : viewers_.clients)
        to_stop.push_back(client.get());
    for (const std::unique_ptr<ClientSession>& client : file_transfer_clients_)
        to_stop.push_back(client.get());
    for (ClientSession* client : to_stop)
        client->stop();

    // The session's files are served to nobody any more: the file agent ends.
    if (file_agent_)
        file_agent_->detach();

    // Viewers whose desktop check is under way are served by nobody now.
    for (auto& [key, viewer] : checked_viewers_)
        base::closeUnusedChannel(std::move(viewer.channel));
    checked_viewers_.clear();

    setState(FROM_HERE, State::FINISHED);
    if (notify)
        delegate_->onUserSessionFinished();
}

void UserSession::setState(const base::Location& location, State state)
{
    LOG(INFO) << "State changed from " << stateToString(state_) << " to " << stateToString(state)
              << " (from: " << location.toString() << ")";
    state_ = state;
}

void UserSession::attachAgents()
{
    if (desktop_hub_)
        desktop_hub_->attach(session_id_);
    if (clipboard_hub_)
        clipboard_hub_->attach(session_id_);
}

void UserSession::onUserSessionEvent(base::win::SessionStatus status, uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Session event: " << base::win::sessionStatusToString(status)
              << " (event ID: " << session_id << " current ID: " << session_id_
              << " type: " << typeToString(type_) << " state: " << stateToString(state_) << ")";

    switch (status)
    {
        case base::win::SessionStatus::CONSOLE_CONNECT:
            if (state_ == State::FINISHED)
            {
                LOG(INFO) << "User session is finished";
            }
            else if (state_ == State::DETTACHED)
            {
                LOG(INFO) << "User session ID changed from " << session_id_ << " to " << session_id;
                session_id_ = session_id;
                for (const std::unique_ptr<ClientSession>& client : viewers_.clients)
                    client->setSessionId(session_id_);
                attachAgents();
            }
            else
            {
                LOG(INFO) << "User session not in DETTACHED state";
            }
            break;

        case base::win::SessionStatus::CONSOLE_DISCONNECT:
            if (session_id == session_id_)
            {
                stop(FROM_HERE);
            }
            else
            {
                LOG(WARNING) << "Not equals session IDs (event ID: '" << session_id
                             << "' current ID: '" << session_id_ << "')";
            }
            break;

        case base::win::SessionStatus::REMOTE_DISCONNECT:
            if (session_id == session_id_)
            {
                if (type_ != Type::RDP)
                    LOG(WARNING) << "REMOTE_DISCONNECT not for RDP session";
                // The destructor does the work of stop().
                setState(FROM_HERE, State::FINISHED);
                delegate_->onUserSessionFinished();
            }
            else
            {
                LOG(WARNING) << "Not equals session IDs (event ID: '" << session_id
                             << "' current ID: '" << session_id_ << "')";
            }
            break;

        default:
            break;
    }
}

void UserSession::onApplicationPipeClosed()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // A host that runs for one application ends with its pipe.
    if (isProcessMode())
        task_runner_->postQuit();

    stop(FROM_HERE);
}

void UserSession::onApplicationOffer(const proto::ConnectionOffer& offer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    addOffer(offer, std::string(), kMaxPendingApplicationOffers);
}

void UserSession::onKillOrder(const std::string& id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);

    // The order may come at any stage of its offer: while the relay is connected or answers,
    // while the desktop is checked for the paired viewer, or once the session is made. An order
    // that finds its offer on the way ends it there, or the session would go live after it.
    if (peer_manager_ && peer_manager_->cancelPeer(id))
    {
        LOG(INFO) << "Kill order for connection " << id << ": ended while it waited for the relay";
        reportConnectionEnd(id, proto::NET_ERROR_UNKNOWN, kKilledReason);
        return;
    }

    for (auto it = checked_viewers_.begin(); it != checked_viewers_.end(); ++it)
    {
        if (it->second.id != id)
            continue;
        LOG(INFO) << "Kill order for connection " << id << ": ended while its desktop was checked";
        base::closeUnusedChannel(std::move(it->second.channel));
        checked_viewers_.erase(it);
        reportConnectionEnd(id, proto::NET_ERROR_UNKNOWN, kKilledReason);
        return;
    }

    for (auto* list : {&viewers_.clients, &file_transfer_clients_})
    {
        auto found = std::find_if(
            list->begin(), list->end(),
            [&id](const std::unique_ptr<ClientSession>& client) { return client->id() == id; });
        // The stop removes the session from the list.
        if (found != list->end())
        {
            LOG(INFO) << "Kill order for connection " << id << ": its session ends";
            (*found)->stop();
            return;
        }
    }

    LOG(WARNING) << "Kill order for connection " << id << ", which this session does not have";
}

void UserSession::onPauseOrder(bool paused)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << (paused ? "Pause" : "Resume") << " ordered by UI";
    viewers_.paused = paused;
    const Action::Action action = paused ? Action::DISABLE : Action::ENABLE;

    desktop_hub_->proxy()->setPaused(paused);
    desktop_hub_->proxy()->control(action);
    clipboard_hub_->proxy()->setPaused(paused);
    clipboard_hub_->proxy()->control(action);

    // The viewers see the desktop as it is now, not as it was before the pause.
    if (!paused)
        desktop_hub_->configureViewers();
}

void UserSession::onLockOrder(const std::string& id, bool enable)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Lock control for client session with ID: " << id;

    proto::InputStateEvent event;
    event.set_source(proto::InputStateEvent::HOST);
    event.set_locked(enable);

    for (const std::unique_ptr<ClientSession>& client : viewers_.clients)
    {
        if (client->id() == id)
        {
            static_cast<ClientSessionDesktop*>(client.get())->onInputStateEvent(event);
            return;
        }
    }
}

void UserSession::onConnectionState(const proto::ServerConnectionState& state)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    pipe_.sendConnectionState(state);
}

void UserSession::onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                                   const proto::ConnectionOffer& offer,
                                   const proto::Response& response)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // A pairing that completes after the session stopped finds nobody to serve it.
    if (state_ == State::FINISHED)
    {
        LOG(INFO) << "Relay pairing after the session stopped: its connection is closed";
        base::closeUnusedChannel(std::move(channel));
        return;
    }
    const std::string& connection_id = response.connection_id();
    // The relay pairs ends by the whole id; any other size names no viewer.
    if (connection_id.size() != base::kConnectionIdSize)
    {
        LOG(WARNING) << "Server response with a connection id of " << connection_id.size()
                     << " bytes refused";
        base::closeUnusedChannel(std::move(channel));
        return;
    }

    const std::string id = base::connectionIdToString(connection_id);
    LOG(INFO) << "Server response for connection_id: " << id
              << " with status: " << proto::Response::Status_Name(response.status());

    if (!base::isAcceptedResponse(response))
    {
        if (response.has_error())
            LOG(INFO) << "Error response: " << response.error().message();
        base::closeUnusedChannel(std::move(channel));
        return;
    }

    if (!isDesktopType(offer.session_type()))
    {
        acceptViewer(std::move(channel), offer, id);
        return;
    }

    // Whether the desktop can be shown may take asking the session's bus, which is waited for
    // off this thread: every other user and viewer goes on meanwhile.
    const uint64_t key = next_checked_viewer_++;
    checked_viewers_.emplace(key, CheckedViewer{std::move(channel), offer, id});
    checkWaylandDesktop(
        session_id_, task_runner_,
        [this, alive = std::weak_ptr<char>(alive_), key, id](const std::string& refusal) {
            if (alive.expired())
                return;
            onViewerChecked(key, id, refusal);
        });
}

void UserSession::onViewerChecked(uint64_t key, const std::string& id, const std::string& refusal)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto found = checked_viewers_.find(key);
    if (found == checked_viewers_.end())
        return;
    CheckedViewer viewer = std::move(found->second);
    checked_viewers_.erase(found);
    if (state_ == State::FINISHED)
    {
        LOG(INFO) << "Desktop viewer " << id << " checked after the session stopped: closed";
        base::closeUnusedChannel(std::move(viewer.channel));
        return;
    }

    if (!refusal.empty())
    {
        // The viewer's connection closes at once instead of showing a black screen, and the
        // application hears of a refused connection and why.
        const std::string reason =
            "session " + std::to_string(session_id_) +
            " is a Wayland session that cannot be shown and controlled: " + refusal;
        LOG(ERROR) << "Desktop viewer " << id << " refused: " << reason;
        reportConnectionEnd(id, proto::NET_ERROR_CONNECTION_REFUSED, reason);
        base::closeUnusedChannel(std::move(viewer.channel));
        return;
    }
    acceptViewer(std::move(viewer.channel), viewer.offer, id);
}

void UserSession::acceptViewer(std::shared_ptr<base::NetworkChannel> channel,
                               const proto::ConnectionOffer& offer, const std::string& id)
{
    LOG(INFO) << "New client session";
    std::unique_ptr<ClientSession> client_session =
        ClientSession::create(offer.session_type(), id, offer.request().session_tag(),
                              offer.peer_name(), std::move(channel), task_runner_);
    if (!client_session)
    {
        LOG(WARNING) << "Invalid client session";
        return;
    }

    LOG(INFO) << "New client session created";
    addNewClientSession(std::move(client_session));
}

void UserSession::addNewClientSession(std::unique_ptr<ClientSession> client_session)
{
    ClientSession* added = client_session.get();
    const proto::SessionType type = client_session->sessionType();

    if (isDesktopType(type))
    {
        LOG(INFO) << "New desktop session";
        const bool first = viewers_.empty();
        auto* desktop = static_cast<ClientSessionDesktop*>(client_session.get());
        desktop->setDesktopSessionProxy(desktop_hub_->proxy());
        desktop->setClipboardSessionProxy(clipboard_hub_->proxy());
        viewers_.clients.push_back(std::move(client_session));
        if (first && !viewers_.paused)
            controlAgents(Action::ENABLE);
    }
    else if (type == proto::SESSION_TYPE_FILE_TRANSFER)
    {
        LOG(INFO) << "New file transfer session";
        static_cast<ClientSessionFileTransfer*>(client_session.get())
            ->setFileAgent(file_agent_.get());
        file_transfer_clients_.push_back(std::move(client_session));
    }
    else
    {
        return;
    }

    LOG(INFO) << "Starting session...";
    added->setSessionId(session_id_);
    added->start(this);
    pipe_.sendConnectEvent(added->id());

    // An agent lost or never started is tried again for the viewer: it may have crashed while
    // nobody watched, or have failed for a reason since mended. A desktop agent that cannot be
    // started is reported at once (onDesktopAgentFailed), the new viewer included.
    if (isDesktopType(type))
    {
        desktop_hub_->ensureAgent(session_id_);
        // A desktop agent that failed has ended the viewer already: no clipboard for nobody.
        if (added->state() != ClientSession::State::FINISHED)
            clipboard_hub_->ensureAgent(session_id_);
    }
}

void UserSession::controlAgents(proto::internal::DesktopControl::Action action)
{
    // The proxies pass control actions only to an attached session.
    desktop_hub_->proxy()->control(action);
    clipboard_hub_->proxy()->control(action);
}

void UserSession::onDesktopSessionEnded()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (type_ != Type::RDP)
        return;

    LOG(INFO) << "Session type is RDP. Disconnect all";
    viewers_.clients.clear();
    file_transfer_clients_.clear();
    stop(FROM_HERE);
}

void UserSession::onDesktopAgentFailed(const std::string& reason)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Without the agent the viewers would wait for a picture that never comes.
    endDesktopViewers("no picture: " + reason);
}

void UserSession::onDesktopSharingStopped(const std::string& reason)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The person at the computer has the last word: the viewers go, and nothing starts the
    // sharing again but a viewer that connects later.
    size_t viewers = 0;
    for (const std::unique_ptr<ClientSession>& client : viewers_.clients)
        viewers += client->state() != ClientSession::State::FINISHED ? 1 : 0;
    LOG(INFO) << "Desktop sharing of session " << session_id_ << " stopped at the desktop ("
              << reason << "): ending " << viewers << " desktop viewer(s)";
    endDesktopViewers(reason);
}

void UserSession::endDesktopViewers(const std::string& reason)
{
    // Each one's connection ends, and the application hears why before it hears of the end.
    std::vector<ClientSession*> to_stop;
    for (const std::unique_ptr<ClientSession>& client : viewers_.clients)
        to_stop.push_back(client.get());
    for (ClientSession* client : to_stop)
    {
        if (client->state() == ClientSession::State::FINISHED)
            continue;
        reportConnectionEnd(client->id(), proto::NET_ERROR_UNKNOWN, reason);
        // The stop removes the session from the list.
        client->stop();
    }
}

// Reports of the client sessions.

void UserSession::onClientSessionConfigured()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    desktop_hub_->configureViewers();
}

void UserSession::onClientSessionFinished()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto ended = std::make_shared<std::vector<std::unique_ptr<ClientSession>>>();
    for (auto* list : {&viewers_.clients, &file_transfer_clients_})
    {
        auto finished = std::stable_partition(
            list->begin(), list->end(), [](const std::unique_ptr<ClientSession>& client) {
                return client->state() != ClientSession::State::FINISHED;
            });
        std::vector<std::unique_ptr<ClientSession>> removed(std::make_move_iterator(finished),
                                                            std::make_move_iterator(list->end()));
        list->erase(finished, list->end());

        for (std::unique_ptr<ClientSession>& client : removed)
        {
            LOG(INFO) << "Client session with id " << client->id() << " finished. Delete it";
            pipe_.sendDisconnectEvent(client->id());
            ended->push_back(std::move(client));
        }
    }
    if (!ended->empty())
    {
        // It is still running the call that brought us here. A viewer's encoder and buffers are
        // tens of megabytes that the heap would keep resident after they are freed, a service
        // that lives for months at the size of its busiest moment.
        task_runner_->postTask([ended]() {
            ended->clear();
            base::releaseFreeMemory();
        });
    }

    if (!viewers_.empty())
        return;

    LOG(INFO) << "No desktop clients connected. Disabling the desktop agent";
    controlAgents(Action::DISABLE);
    // A pause of the application outlives the viewers.
    desktop_hub_->proxy()->setPaused(viewers_.paused);
}

void UserSession::onClientSessionVideoRecording(const std::string& id, bool started)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    pipe_.sendVideoRecordingState(id, started);
}

void UserSession::onClientSessionFileManager(const std::string& id,
                                             const proto::ConnectionOffer& offer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!pipe_.isOpen())
    {
        LOG(INFO) << "IPC channel not exists";
        return;
    }
    LOG(INFO) << "File manager session connection offer";
    addOffer(offer, id, kMaxPendingViewerOffers);
}

void UserSession::addOffer(const proto::ConnectionOffer& offer, const std::string& origin,
                           size_t limit)
{
    const size_t pending = peer_manager_->peerCount(origin);
    if (pending < limit)
    {
        peer_manager_->addPeer(offer, origin);
        return;
    }

    const std::string id = base::connectionIdToString(offer.request().connection_id());
    const std::string offerer =
        origin.empty() ? std::string("the application") : "viewer " + origin;
    // Counted by the log's repeat limit per viewer and per session's application (every session
    // of the service refuses from this line): one peer's flood of offers does not hide another's
    // refusals.
    const std::string peer =
        origin.empty() ? "the application of session " + std::to_string(session_id_) : offerer;
    LOG_FOR_PEER(WARNING, peer) << "Connection offer " << id << " of " << offerer
                                << " refused: " << pending
                                << " of its offers still wait for the relay";
    const std::string reason = std::to_string(pending) + " offers of " + offerer +
                               " still wait for the relay, the most it may keep waiting";

    // The application hears of it as of an attempt that failed at once.
    reportConnectionEnd(id, proto::NET_ERROR_CONNECTION_REFUSED, reason);
}

void UserSession::reportConnectionEnd(const std::string& id, proto::NetError error,
                                      const std::string& reason)
{
    proto::ServerConnectionState state;
    state.set_id(id);
    state.set_state(proto::CONNECTION_STATE_DISCONNECTED);
    state.set_error(error);
    state.set_reason(reason);
    onConnectionState(state);
}

} // namespace host
