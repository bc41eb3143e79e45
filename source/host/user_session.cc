/*
 * Runs the service's side of one login session, between the application's UI on an IPC pipe, the
 * relay, the desktop and clipboard agents, and the connected viewers. Offers from the UI go to the
 * peer manager, whose answers become client sessions in one of two lists; what the agents capture
 * is handed to the desktop list, and input settings and control flow back through the agent
 * proxies. start() has to come first, because it makes the peer manager and the proxies that the
 * other handlers use without checking. The state, the pause flag and the two lists are shared by
 * the handlers without a lock, as they belong to one thread.
 */
#include "host/user_session.h"

#include "base/logging.h"
#include "base/net/connection_id.h"
#include "base/task_runner.h"
#include "base/win/login_session_win.h"
#include "host/agent_host.h"
#include "host/client_session_data_transfer.h"
#include "host/client_session_desktop.h"
#include "host/clipboard_session_proxy.h"
#include "host/desktop_session_proxy.h"
#include "host/message_serialization.h"
#include "host/session_process_util.h"

#include <algorithm>

namespace host {

namespace {

// The version this service tells the application.
constexpr uint32_t kVersionMajor = 0;
constexpr uint32_t kVersionMinor = 7;
constexpr uint32_t kVersionPatch = 0;
constexpr uint32_t kVersionRevision = 14149;

using Action = proto::internal::DesktopControl;

// Managing and viewing sessions are treated alike here: both go into the desktop list and use the
// agents.
bool isDesktopType(proto::SessionType type)
{
    return type == proto::SESSION_TYPE_DESKTOP_MANAGE || type == proto::SESSION_TYPE_DESKTOP_VIEW;
}

// The cast is unchecked, so it may be used only on sessions of a desktop type.
// addNewClientSession() keeps that rule by putting no other type into desktop_clients_.
ClientSessionDesktop* asDesktop(const std::unique_ptr<ClientSession>& client_session)
{
    return static_cast<ClientSessionDesktop*>(client_session.get());
}

} // namespace

// The type is chosen by comparing |session_id| with the active console session: if the console is
// session 1, then 1 gives CONSOLE and 2 gives RDP. With no active console the warning is logged
// and the comparison still decides. The lambda captures the parameter, so it does not depend on
// the order in which members are initialised. A later change of session_id_ leaves the type as it
// is.
UserSession::UserSession(std::shared_ptr<base::TaskRunner> task_runner, uint32_t session_id,
                         std::unique_ptr<base::IpcChannel> channel, Delegate* delegate)
    : task_runner_(std::move(task_runner)),
      channel_(std::move(channel)),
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
    // The checks look at the members, as the parameters have been moved from by now.
    CHECK(task_runner_);
    CHECK(channel_);
    CHECK(delegate_);
}

UserSession::~UserSession()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor (session ID: " << session_id_ << " type: " << typeToString(type_)
              << " state: " << stateToString(state_) << ")";
    // The owner is destroying the session, or has already let it go: nobody is told.
    stopImpl(FROM_HERE, /* notify= */ false);
    // stopImpl() gives the channel away, so one is left here only if it returned early in the
    // DETTACHED state. The listener is cleared so that the channel cannot call into a
    // half-destroyed object.
    if (channel_)
        channel_->setListener(nullptr);

    // Client sessions hold the proxies; they go before the hosts that attach them.
    file_transfer_clients_.clear();
    desktop_clients_.clear();
    desktop_session_proxy_.reset();
    clipboard_session_proxy_.reset();
    clipboard_agent_host_.reset();
    desktop_agent_host_.reset();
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
    // Reached only for a value outside the enumeration. Leaving out a default case lets compilers
    // warn when a new state has no name here.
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

// Makes the parts in the order they depend on each other: the peer manager, then each agent host
// with its proxy, and the UI channel last.
void UserSession::start()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "User session started";

    peer_manager_ = std::make_unique<base::PeerManager>(task_runner_, this);

    desktop_agent_host_ = std::make_unique<DesktopAgentHost>(task_runner_, this);
    desktop_session_proxy_ = desktop_agent_host_->sessionProxy();
    desktop_agent_host_->attachSession(FROM_HERE, session_id_);

    clipboard_agent_host_ = std::make_unique<ClipboardAgentHost>(task_runner_, this);
    clipboard_session_proxy_ = clipboard_agent_host_->sessionProxy();
    clipboard_agent_host_->attachSession(FROM_HERE, session_id_);

    // Reading starts only now, because a message from the UI can reach the peer manager or the
    // proxies at once, and their pointers would still be null earlier.
    channel_->setListener(this);
    channel_->resume();

    sendVersion();
    setState(FROM_HERE, State::STARTED);
}

// Gives a running user session a new UI connection, or none when |channel| is null. Client
// sessions stay in their lists, so viewers are kept while the application is replaced.
void UserSession::restart(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Without this, the old channel could still report its disconnection here, and
    // onIpcDisconnected() would stop the session that is being restarted.
    if (channel_)
        channel_->setListener(nullptr);
    channel_ = std::move(channel);

    LOG(INFO) << "User session restarted " << (channel_ ? "WITH" : "WITHOUT")
              << " connection to UI";

    attachAgents();

    if (channel_)
    {
        channel_->setListener(this);
        channel_->resume();
        sendVersion();
        // The new UI knows nothing of viewers that connected earlier, so each one is announced
        // again, after the version.
        for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
            sendConnectEvent(*client);
        for (const std::unique_ptr<ClientSession>& client : file_transfer_clients_)
            sendConnectEvent(*client);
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

// Shared by stop() and the destructor; |notify| is what differs. DETTACHED marks a stop in
// progress, so a call that comes back here from one of the steps below returns at once. A FINISHED
// session is not turned away: the destructor relies on this after REMOTE_DISCONNECT, which sets
// the state without releasing anything. Each step therefore has to cope with parts that are
// already gone.
void UserSession::stopImpl(const base::Location& location, bool notify)
{
    if (state_ == State::DETTACHED)
        return;

    setState(location, State::DETTACHED);

    if (channel_)
    {
        channel_->disconnect(FROM_HERE);
        channel_->setListener(nullptr);
        // The deletion is posted because this may be running inside a call from that very channel.
        // Moving it out also leaves channel_ null, so the disconnect events of the clients stopped
        // below are logged and not sent.
        task_runner_->deleteSoon(std::move(channel_));
    }

    // The host is null when the session is destroyed without start(); the proxy is made together
    // with it, so one check covers both.
    if (desktop_agent_host_)
    {
        desktop_agent_host_->detachSession(FROM_HERE);
        desktop_session_proxy_->stopAndDettach();
    }

    if (clipboard_agent_host_)
        clipboard_agent_host_->detachSession(FROM_HERE);

    // Each stop removes its session from the list through onClientSessionFinished; the sessions
    // to stop are taken by identity first, so that each is stopped exactly once.
    std::vector<ClientSession*> to_stop;
    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
        to_stop.push_back(client.get());
    for (const std::unique_ptr<ClientSession>& client : file_transfer_clients_)
        to_stop.push_back(client.get());
    // The raw pointers stay valid through the loop, because onClientSessionFinished() takes
    // sessions off the lists at once but only posts their deletion.
    for (ClientSession* client : to_stop)
        client->stop();

    setState(FROM_HERE, State::FINISHED);
    // Told last, when the state is FINISHED and the agents and clients have been let go.
    if (notify)
        delegate_->onUserSessionFinished();
}

void UserSession::setState(const base::Location& location, State state)
{
    // Logged before the assignment, since the line names the old state as well. No transition is
    // refused here; the callers decide which are allowed.
    LOG(INFO) << "State changed from " << stateToString(state_) << " to " << stateToString(state)
              << " (from: " << location.toString() << ")";
    state_ = state;
}

// Attaches both agents to the current session_id_, so a caller that changes the id must store it
// first. The null checks allow a call before start().
void UserSession::attachAgents()
{
    if (desktop_agent_host_)
        desktop_agent_host_->attachSession(FROM_HERE, session_id_);
    if (clipboard_agent_host_)
        clipboard_agent_host_->attachSession(FROM_HERE, session_id_);
}

// Applies a session change reported by the system. The disconnect events concern this object only
// when their id equals session_id_; CONSOLE_CONNECT instead brings the id to move to, and it is
// taken up only in the DETTACHED state.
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
                // The id is stored before attachAgents() reads it, and the desktop clients are
                // told before the agents are attached to the new session.
                session_id_ = session_id;
                for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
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

void UserSession::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "UI<=>Host IPC channel disconnected";

    // A host that runs for one application ends with its pipe.
    if (isProcessMode())
        task_runner_->postQuit();

    stop(FROM_HERE);
}

// Serves one request per message, the connection offer before the service control. The message
// object is reused: parsing clears it first, so fields of an earlier message do not carry over. A
// buffer that does not parse is logged and dropped, and the channel stays open.
void UserSession::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!incoming_message_.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from UI";
        return;
    }

    if (incoming_message_.has_connection_offer())
    {
        LOG(INFO) << "Connection Offer";
        addOffer(incoming_message_.connection_offer(), std::string(), kMaxPendingApplicationOffers);
    }
    else if (incoming_message_.has_service_control())
    {
        readServiceControl(incoming_message_.service_control());
    }
    else
    {
        LOG(WARNING) << "Unhandled message from UI";
    }
}

void UserSession::readServiceControl(const proto::internal::ServiceControl& control)
{
    using Control = proto::internal::ServiceControl;
    switch (control.code())
    {
        case Control::CODE_KILL:
            // Needed fields are tested for presence because an absent protobuf field reads as its
            // default, here an empty id.
            if (!control.has_connection_id())
            {
                LOG(ERROR) << "Invalid parameter for CODE_KILL";
                return;
            }
            killClientSession(control.connection_id());
            break;

        case Control::CODE_PAUSE:
            // An absent flag would read as false, so a malformed pause order would resume the
            // service.
            if (!control.has_enable())
            {
                LOG(ERROR) << "Invalid parameter for CODE_PAUSE";
                return;
            }
            setPaused(control.enable());
            break;

        // Both codes take the same path, because the event sent to the viewer's session has a
        // single locked flag and not one each for mouse and keyboard.
        case Control::CODE_LOCK_MOUSE:
        case Control::CODE_LOCK_KEYBOARD:
            if (!control.has_connection_id() || !control.has_enable())
            {
                LOG(ERROR) << "Invalid parameter for " << Control::Code_Name(control.code());
                return;
            }
            lockClientSessionControl(control.connection_id(), control.enable());
            break;

        default:
            LOG(ERROR) << "Unhandled control code: " << static_cast<int>(control.code());
            break;
    }
}

// Stores the pause and passes it to both agents. The flag is kept here too, because captured
// frames and audio, new viewers and newly started agents are all checked against it later.
void UserSession::setPaused(bool paused)
{
    LOG(INFO) << (paused ? "Pause" : "Resume") << " ordered by UI";
    paused_ = paused;
    const Action::Action action = paused ? Action::DISABLE : Action::ENABLE;

    // The proxy leaves the pause before onClientSessionConfigured() runs below, since it would
    // drop the configuration and the capture request while paused.
    desktop_session_proxy_->setPaused(paused);
    desktop_session_proxy_->control(action);
    clipboard_session_proxy_->setPaused(paused);
    clipboard_session_proxy_->control(action);

    // The viewers see the desktop as it is now, not as it was before the pause.
    if (!paused)
        onClientSessionConfigured();
}

// Passes a relay connection's state on to the UI. It serves the peer manager and also this class,
// which reports refused connections through it. Without a UI channel the report is dropped.
void UserSession::onConnectionState(const proto::ServerConnectionState& state)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
    {
        LOG(INFO) << "IPC channel not exists";
        return;
    }
    *outgoing_message_.mutable_server_connection_state() = state;
    sendOutgoingMessage();
}

// Turns the relay's answer to an offer into a client session. Each early return lets go of this
// function's reference to |channel| without making a session.
void UserSession::onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                                   const proto::ConnectionOffer& offer,
                                   const proto::Response& response)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const std::string& connection_id = response.connection_id();
    // The relay pairs ends by the whole id; any other size names no viewer.
    if (connection_id.size() != base::kConnectionIdSize)
    {
        LOG(WARNING) << "Server response with a connection id of " << connection_id.size()
                     << " bytes refused";
        return;
    }

    // The text form is used from here on: the client session is created with it, and a refusal
    // reports it to the application.
    const std::string id = base::connectionIdToString(connection_id);
    LOG(INFO) << "Server response for connection_id: " << id
              << " with status: " << proto::Response::Status_Name(response.status());

    if (response.status() != proto::Response::OK)
    {
        if (response.has_error())
            LOG(INFO) << "Error response: " << response.error().message();
        return;
    }

    // Only desktop viewers are refused on a Wayland-only session. A file transfer shows no screen,
    // so it goes ahead.
    if (isDesktopType(offer.session_type()) && isWaylandOnlySession(session_id_))
    {
        // The viewer's connection closes at once instead of showing a black screen, and the
        // application hears of a refused connection.
        LOG(ERROR) << "Desktop viewer " << id << " refused: session " << session_id_
                   << " shows only a Wayland display, and only X sessions can be shown and"
                      " controlled";
        proto::ServerConnectionState state;
        state.set_id(id);
        state.set_state(proto::CONNECTION_STATE_DISCONNECTED);
        state.set_error(proto::NET_ERROR_CONNECTION_REFUSED);
        onConnectionState(state);
        return;
    }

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
    // The raw pointer outlives the move into a list, because the vector holds pointers and growing
    // it does not move the session itself.
    ClientSession* added = client_session.get();
    const proto::SessionType type = client_session->sessionType();

    if (isDesktopType(type))
    {
        LOG(INFO) << "New desktop session";
        // Read before the push, as the list is not empty afterwards. Only the first viewer
        // switches the agents on; if the service is paused then, setPaused(false) does it later.
        const bool first = desktop_clients_.empty();
        ClientSessionDesktop* desktop = asDesktop(client_session);
        desktop->setDesktopSessionProxy(desktop_session_proxy_);
        desktop->setClipboardSessionProxy(clipboard_session_proxy_);
        desktop_clients_.push_back(std::move(client_session));
        if (first && !paused_)
            controlAgents(Action::ENABLE);
    }
    else if (type == proto::SESSION_TYPE_FILE_TRANSFER)
    {
        LOG(INFO) << "New file transfer session";
        file_transfer_clients_.push_back(std::move(client_session));
    }
    else
    {
        // The session is destroyed on return, so |added| must not be used past this point for such
        // a type.
        return;
    }

    LOG(INFO) << "Starting session...";
    added->setSessionId(session_id_);
    // The session is already in its list and has its proxies and session id, so a report it makes
    // while starting finds it in place.
    added->start(this);
    sendConnectEvent(*added);
}

// Stops the session with this id, looking in both lists; an unknown id does nothing. The stop
// edits the lists, so the iterator is not used after it and the next list is searched from a fresh
// begin().
void UserSession::killClientSession(const std::string& id)
{
    LOG(INFO) << "Kill client session with ID: " << id;

    for (auto* list : {&desktop_clients_, &file_transfer_clients_})
    {
        auto found = std::find_if(
            list->begin(), list->end(),
            [&id](const std::unique_ptr<ClientSession>& client) { return client->id() == id; });
        // The stop removes the session from the list.
        if (found != list->end())
            (*found)->stop();
    }
}

// Locks or unlocks the input of one desktop viewer by giving its session an input state event
// marked as coming from the host. File transfer sessions are not searched.
void UserSession::lockClientSessionControl(const std::string& id, bool enable)
{
    LOG(INFO) << "Lock control for client session with ID: " << id;

    proto::InputStateEvent event;
    event.set_source(proto::InputStateEvent::HOST);
    event.set_locked(enable);

    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
    {
        if (client->id() == id)
        {
            asDesktop(client)->onInputStateEvent(event);
            return;
        }
    }
}

// Does not test channel_: start() has the one checked in the constructor, and restart() calls this
// only when it was given a channel.
void UserSession::sendVersion()
{
    proto::Version* version = outgoing_message_.mutable_version();
    version->set_major(kVersionMajor);
    version->set_minor(kVersionMinor);
    version->set_patch(kVersionPatch);
    version->set_revision(kVersionRevision);
    sendOutgoingMessage();
}

void UserSession::sendConnectEvent(const ClientSession& client_session)
{
    if (!channel_)
    {
        LOG(WARNING) << "No active IPC channel";
        return;
    }
    LOG(INFO) << "Sending connect event for session ID " << client_session.id();
    outgoing_message_.mutable_connect_event()->set_id(client_session.id());
    sendOutgoingMessage();
}

void UserSession::sendDisconnectEvent(const std::string& id)
{
    if (!channel_)
    {
        LOG(WARNING) << "No active IPC channel";
        return;
    }
    LOG(INFO) << "Sending disconnect event for session ID " << id;
    outgoing_message_.mutable_disconnect_event()->set_id(id);
    sendOutgoingMessage();
}

void UserSession::sendOutgoingMessage()
{
    // Callers must make sure channel_ is set, because it is used here without a check.
    channel_->send(serializeMessage(outgoing_message_));
}

void UserSession::controlAgents(proto::internal::DesktopControl::Action action)
{
    // The proxies pass control actions only to an attached session.
    desktop_session_proxy_->control(action);
    clipboard_session_proxy_->control(action);
}

// Relays from the agents to the client sessions.

void UserSession::onDesktopSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Desktop session is connected";

    // An agent that has just started is switched on only if a viewer is waiting and the
    // application has not paused the service. Otherwise the first viewer or the end of the pause
    // does it.
    if (!desktop_clients_.empty() && !paused_)
    {
        desktop_session_proxy_->control(Action::ENABLE);
        desktop_session_proxy_->setPaused(false);
    }

    // A new agent has neither the viewers' settings nor a request for a picture, so both are sent
    // again.
    onClientSessionConfigured();
}

void UserSession::onDesktopSessionStopped()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Desktop session is disconnected";

    // A console session keeps its viewers while the desktop agent is away, and
    // onDesktopSessionStarted() serves them again when one connects. An RDP session ends with its
    // agent.
    if (type_ != Type::RDP)
        return;

    LOG(INFO) << "Session type is RDP. Disconnect all";
    // The lists are emptied first, so stop() finds no client left to stop one by one.
    desktop_clients_.clear();
    file_transfer_clients_.clear();
    stop(FROM_HERE);
}

void UserSession::onScreenCaptured(const base::Frame* frame, const base::MouseCursor* mouse_cursor)
{
    // Frames in flight when the application paused the service stay here.
    if (paused_)
        return;
    // The same frame and cursor go to each desktop client, which does its own encoding.
    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
        asDesktop(client)->encodeScreen(frame, mouse_cursor);
}

void UserSession::onAudioCaptured(const proto::AudioPacket& audio_packet)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (paused_)
        return;
    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
        asDesktop(client)->encodeAudio(audio_packet);
}

// Unlike frames and audio, cursor positions are not held back by a pause.
void UserSession::onCursorPositionChanged(const proto::CursorPosition& cursor_position)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
        asDesktop(client)->setCursorPosition(cursor_position);
}

void UserSession::onScreenListChanged(const proto::ScreenList& list)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Screen list changed";
    LOG(INFO) << "Primary screen: " << list.primary_screen();
    LOG(INFO) << "Current screen: " << list.current_screen();
    for (int i = 0; i < list.screen_size(); ++i)
    {
        const proto::Screen& screen = list.screen(i);
        LOG(INFO) << "Screen #" << i << ": id=" << screen.id() << ", title=" << screen.title();
    }

    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
        asDesktop(client)->setScreenList(list);
}

void UserSession::onDragEvent(const proto::DragEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
    {
        // A desktop client may have no data transfer session; the pointer is null then and the
        // event skips that viewer.
        if (ClientSessionDataTransfer* data_transfer = asDesktop(client)->dataTransferSession())
            data_transfer->sendDragEvent(event);
    }
}

void UserSession::onInputStateEvent(const proto::InputStateEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
        asDesktop(client)->onInputStateEvent(event);
}

void UserSession::onClipboardSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Clipboard session is connected";
    // The same condition as for the desktop agent, but there is no configuration to send.
    if (!desktop_clients_.empty() && !paused_)
        clipboard_session_proxy_->control(Action::ENABLE);
}

void UserSession::onClipboardSessionStopped()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Clipboard session is disconnected";
}

void UserSession::onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
        asDesktop(client)->sendTextClipboardEvent(event);
}

void UserSession::onClipboardEvent(const proto::ClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
    {
        if (ClientSessionDataTransfer* data_transfer = asDesktop(client)->dataTransferSession())
            data_transfer->sendClipboardEvent(event);
    }
}

// Reports of the client sessions.

void UserSession::onClientSessionConfigured()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (desktop_clients_.empty())
    {
        LOG(INFO) << "No desktop clients";
        return;
    }

    LOG(INFO) << "Client session configured";

    DesktopSession::Config config;
    for (const std::unique_ptr<ClientSession>& client : desktop_clients_)
    {
        // A flag ends up set as soon as one viewer sets it. If the first asks for no wallpaper and
        // the second for blocked input, the desktop gets both; a viewer with a flag off cannot
        // undo another's.
        const DesktopSession::Config& own = asDesktop(client)->desktopSessionConfig();
        config.disable_font_smoothing |= own.disable_font_smoothing;
        config.disable_wallpaper |= own.disable_wallpaper;
        config.disable_effects |= own.disable_effects;
        config.block_input |= own.block_input;
        config.lock_at_disconnect |= own.lock_at_disconnect;
        config.clear_clipboard |= own.clear_clipboard;
        config.cursor_position |= own.cursor_position;
    }

    // Both are dropped while paused or while no desktop session is attached.
    desktop_session_proxy_->configure(config);
    desktop_session_proxy_->captureScreen();
}

// Removes finished sessions from both lists. The caller does not say which one it is, so they are
// found by their state, and several can go in one call.
void UserSession::onClientSessionFinished()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (auto* list : {&desktop_clients_, &file_transfer_clients_})
    {
        // Moves the finished sessions to the end and keeps the others in order: with B finished, A
        // B C becomes A C B, and |finished| points at B.
        auto finished = std::stable_partition(
            list->begin(), list->end(), [](const std::unique_ptr<ClientSession>& client) {
                return client->state() != ClientSession::State::FINISHED;
            });
        // Ownership is taken before the erase, which would otherwise destroy the sessions on the
        // spot. The lists are then in order before any event is sent.
        std::vector<std::unique_ptr<ClientSession>> removed(std::make_move_iterator(finished),
                                                            std::make_move_iterator(list->end()));
        list->erase(finished, list->end());

        for (std::unique_ptr<ClientSession>& client : removed)
        {
            LOG(INFO) << "Client session with id " << client->id() << " finished. Delete it";
            sendDisconnectEvent(client->id());
            // It is still running the call that brought us here.
            task_runner_->deleteSoon(std::move(client));
        }
    }

    // Agents keep running while a desktop viewer remains. File transfers do not count, so the end
    // of one also gets past this check when there are no desktop viewers.
    if (!desktop_clients_.empty())
        return;

    LOG(INFO) << "No desktop clients connected. Disabling the desktop agent";
    controlAgents(Action::DISABLE);
    // A pause of the application outlives the viewers.
    desktop_session_proxy_->setPaused(paused_);
}

// Tells the UI that the viewer with this id started or stopped recording; without a UI channel the
// report is dropped.
void UserSession::onClientSessionVideoRecording(const std::string& id, bool started)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
    {
        LOG(INFO) << "IPC channel not exists";
        return;
    }
    proto::internal::VideoRecordingState* state = outgoing_message_.mutable_video_recording_state();
    state->set_id(id);
    state->set_started(started);
    sendOutgoingMessage();
}

// Takes an offer that arrived through a viewer's session. It is filed under that viewer's id, so
// its pending offers are counted apart from the application's. With no UI connected the offer is
// ignored.
void UserSession::onClientSessionFileManager(const std::string& id,
                                             const proto::ConnectionOffer& offer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
    {
        LOG(INFO) << "IPC channel not exists";
        return;
    }
    LOG(INFO) << "File manager session connection offer";
    addOffer(offer, id, kMaxPendingViewerOffers);
}

// Bounds how many offers of one origin may wait for the relay at a time; an empty |origin| stands
// for the application. The count is taken before adding, so with a limit of 3 an offer is accepted
// while 2 wait and refused when 3 do.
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
    LOG(WARNING) << "Connection offer " << id << " of "
                 << (origin.empty() ? std::string("the application") : "viewer " + origin)
                 << " refused: " << pending << " of its offers still wait for the relay";

    // The application hears of it as of an attempt that failed at once.
    proto::ServerConnectionState state;
    state.set_id(id);
    state.set_state(proto::CONNECTION_STATE_DISCONNECTED);
    state.set_error(proto::NET_ERROR_CONNECTION_REFUSED);
    onConnectionState(state);
}

} // namespace host
