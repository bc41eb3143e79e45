/*
 * Serves relay viewers from inside a test process, with the desktop proxy, agent host and client
 * sessions sharing one task runner. An offer becomes a client session stored in clients_, and what
 * the desktop reports is handed from there to the desktop sessions in that list. In the other
 * direction, the sessions' configured and finished reports are turned into orders to
 * desktop_proxy_. Since clients_ can shrink while a session is being stopped, the loops that stop
 * sessions take care not to walk it afterwards.
 */
#include "host/service/test/in_process_host_end.h"

#include "base/codec/shared_frame_encodings.h"
#include "base/net/connection_id.h"
#include "base/task_runner.h"
#include "base/test/test_loop.h"
#include "host/service/agent_host.h"
#include "host/service/client_session_desktop.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_session_proxy.h"
#include "host/shared/test/relay_end.h"

#include <algorithm>

namespace host::test {

namespace {

constexpr std::chrono::seconds kAttachTimeout{30};

// Guards the unchecked casts to ClientSessionDesktop below, so a type may be added here only if
// ClientSession::create() makes that class for it.
bool isDesktop(proto::SessionType type)
{
    return type == proto::SESSION_TYPE_DESKTOP_MANAGE || type == proto::SESSION_TYPE_DESKTOP_VIEW;
}

} // namespace

// Fields are initialised in the header's order: manager_ reads task_runner_, and desktop_proxy_
// comes from manager_, so reordering the declarations would break this.
InProcessHostEnd::InProcessHostEnd(std::shared_ptr<base::TaskRunner> task_runner,
                                   uint32_t session_id)
    : task_runner_(std::move(task_runner)),
      session_id_(session_id),
      manager_(std::make_unique<DesktopAgentHost>(task_runner_, this)),
      desktop_proxy_(manager_->sessionProxy()),
      clipboard_proxy_(base::make_local_shared<ClipboardSessionProxy>())
{
    manager_->setListener(this);
}

InProcessHostEnd::~InProcessHostEnd()
{
    // As the user session ends: its viewers go first, then its agents.
    std::vector<std::unique_ptr<ClientSession>> clients = std::move(clients_);
    // The list was moved out first, so a finished report arriving during stop() finds clients_
    // empty and cannot disturb this loop.
    for (const std::unique_ptr<ClientSession>& client : clients)
        client->stop();
    clients.clear();
    manager_->detachSession(FROM_HERE);
    desktop_proxy_->stopAndDettach();
    manager_.reset();
}

bool InProcessHostEnd::start()
{
    manager_->attachSession(FROM_HERE, session_id_);
    return base::test::runLoopUntil(
        [this]() { return manager_->state() == SessionAgentManager::State::ATTACHED; },
        kAttachTimeout);
}

// Returns false, with clients_ unchanged, when the relay connection or the creation of the session
// fails.
bool InProcessHostEnd::offer(const proto::ConnectionOffer& offer)
{
    RelayEnd host_end(task_runner_);
    if (!host_end.connect(offer))
        return false;

    std::unique_ptr<ClientSession> client = ClientSession::create(
        offer.session_type(), base::connectionIdToString(offer.request().connection_id()),
        offer.request().session_tag(), offer.peer_name(), host_end.takeChannel(), task_runner_);
    if (!client)
        return false;

    // Worked out before the new session joins clients_, or it would count itself and never be
    // first. With one desktop viewer already listed, a second gets false and no further ENABLE is
    // sent; sessions of other types don't count.
    const bool first_desktop_client =
        isDesktop(offer.session_type()) &&
        std::none_of(clients_.begin(), clients_.end(),
                     [](const auto& c) { return isDesktop(c->sessionType()); });
    if (isDesktop(offer.session_type()))
    {
        auto* desktop = static_cast<ClientSessionDesktop*>(client.get());
        desktop->setDesktopSessionProxy(desktop_proxy_);
        desktop->setClipboardSessionProxy(clipboard_proxy_);
    }
    client->setSessionId(session_id_);
    // The move below empties client, so the raw pointer is kept for start(). The session is listed
    // before it starts, so that any report it makes from start() already finds it in clients_.
    ClientSession* started = client.get();
    clients_.push_back(std::move(client));
    if (first_desktop_client)
        desktop_proxy_->control(proto::internal::DesktopControl::ENABLE);
    started->start(this);
    // As the user session does: a lost agent is brought back for the viewer.
    if (isDesktop(offer.session_type()))
        manager_->ensureAttached(session_id_);
    return true;
}

bool InProcessHostEnd::isAgentNeeded()
{
    bool any = false;
    forEachDesktopClient([&any](ClientSessionDesktop*) { any = true; });
    return any;
}

void InProcessHostEnd::onAgentFailed(const std::string& reason)
{
    agent_failures_.push_back(reason);
}

void InProcessHostEnd::pause(bool enable)
{
    desktop_proxy_->setPaused(enable);
    desktop_proxy_->control(enable ? proto::internal::DesktopControl::DISABLE
                                   : proto::internal::DesktopControl::ENABLE);
}

// Returns straight after stop(), because a finished report may erase the entry and invalidate the
// loop's iterator. An unknown id does nothing.
void InProcessHostEnd::kill(const std::string& connection_id)
{
    for (const std::unique_ptr<ClientSession>& client : clients_)
    {
        if (client->id() == connection_id)
        {
            client->stop();
            return;
        }
    }
}

pid_t InProcessHostEnd::desktopAgentProcessId() const
{
    const uint32_t pid = manager_->agentProcessId();
    return pid == 0 ? -1 : static_cast<pid_t>(pid);
}

// The function passed in must not cause clients_ to change, since the loop's iterators would not
// survive it.
template <class Function>
void InProcessHostEnd::forEachDesktopClient(Function function)
{
    for (const std::unique_ptr<ClientSession>& client : clients_)
    {
        if (isDesktop(client->sessionType()))
            function(static_cast<ClientSessionDesktop*>(client.get()));
    }
}

// A newly started agent knows nothing of earlier configuration (the fake one begins with cursor
// reports off), so the merged configuration is sent again and a capture requested. Any earlier
// pause is lifted if a desktop viewer is present.
void InProcessHostEnd::onDesktopSessionStarted()
{
    bool any = false;
    forEachDesktopClient([&any](ClientSessionDesktop*) { any = true; });
    if (any)
    {
        desktop_proxy_->control(proto::internal::DesktopControl::ENABLE);
        desktop_proxy_->setPaused(false);
    }
    onClientSessionConfigured();
}

void InProcessHostEnd::onScreenCaptured(const base::Frame* frame,
                                        const base::MouseCursor* mouse_cursor)
{
    if (frame)
        ++agent_frames_;
    // As the service's desktop hub hands a frame out.
    base::SharedFrameEncodings shared;
    // The queue is sampled right after each hand-over and only the maximum kept: samples of 500,
    // 2000 and 100 bytes leave a peak of 2000.
    forEachDesktopClient([&](ClientSessionDesktop* client) {
        client->encodeScreen(frame, mouse_cursor, &shared);
        size_t& peak = peak_queued_bytes_[client->id()];
        peak = std::max(peak, client->queuedBytes());
    });
}

size_t InProcessHostEnd::queuedBytes(const std::string& connection_id) const
{
    for (const std::unique_ptr<ClientSession>& client : clients_)
    {
        if (client->id() == connection_id && isDesktop(client->sessionType()))
            return static_cast<const ClientSessionDesktop*>(client.get())->queuedBytes();
    }
    return 0;
}

size_t InProcessHostEnd::framesHeldBack(const std::string& connection_id) const
{
    for (const std::unique_ptr<ClientSession>& client : clients_)
    {
        if (client->id() == connection_id && isDesktop(client->sessionType()))
            return static_cast<const ClientSessionDesktop*>(client.get())->framesHeldBack();
    }
    return 0;
}

// Reads the map rather than clients_, and entries are not removed, so the peak can still be asked
// for after the viewer has gone.
size_t InProcessHostEnd::peakQueuedBytes(const std::string& connection_id) const
{
    auto found = peak_queued_bytes_.find(connection_id);
    return found == peak_queued_bytes_.end() ? 0 : found->second;
}

void InProcessHostEnd::onAudioCaptured(const proto::AudioPacket& audio_packet)
{
    forEachDesktopClient([&](ClientSessionDesktop* client) { client->encodeAudio(audio_packet); });
}

void InProcessHostEnd::onCursorPositionChanged(const proto::CursorPosition& cursor_position)
{
    forEachDesktopClient(
        [&](ClientSessionDesktop* client) { client->setCursorPosition(cursor_position); });
}

void InProcessHostEnd::onScreenListChanged(const proto::ScreenList& list)
{
    forEachDesktopClient([&](ClientSessionDesktop* client) { client->setScreenList(list); });
}

void InProcessHostEnd::onInputStateEvent(const proto::InputStateEvent& event)
{
    forEachDesktopClient([&](ClientSessionDesktop* client) { client->onInputStateEvent(event); });
}

void InProcessHostEnd::onSharingStopped(const std::string& reason)
{
    sharing_stops_.push_back(reason);
    // Stopping a viewer may erase it from clients_, so the pointers are collected first. They stay
    // valid through the loop because onClientSessionFinished() defers the deletion.
    std::vector<ClientSessionDesktop*> viewers;
    forEachDesktopClient([&viewers](ClientSessionDesktop* client) { viewers.push_back(client); });
    for (ClientSessionDesktop* viewer : viewers)
        viewer->stop();
}

// Merges the viewers' wishes with OR, as they share one desktop: if one wants no wallpaper and
// another cursor positions, both are switched on for the desktop. An option goes off only when no
// remaining viewer wants it.
void InProcessHostEnd::onClientSessionConfigured()
{
    DesktopSession::Config config;
    bool any = false;
    forEachDesktopClient([&](ClientSessionDesktop* client) {
        any = true;
        const DesktopSession::Config& wish = client->desktopSessionConfig();
        config.disable_font_smoothing =
            config.disable_font_smoothing || wish.disable_font_smoothing;
        config.disable_wallpaper = config.disable_wallpaper || wish.disable_wallpaper;
        config.disable_effects = config.disable_effects || wish.disable_effects;
        config.block_input = config.block_input || wish.block_input;
        config.lock_at_disconnect = config.lock_at_disconnect || wish.lock_at_disconnect;
        config.clear_clipboard = config.clear_clipboard || wish.clear_clipboard;
        config.cursor_position = config.cursor_position || wish.cursor_position;
    });
    if (!any)
        return;
    desktop_proxy_->configure(config);
    desktop_proxy_->captureScreen();
}

void InProcessHostEnd::onClientSessionFinished()
{
    for (auto it = clients_.begin(); it != clients_.end();)
    {
        if ((*it)->state() == ClientSession::State::FINISHED)
        {
            // Deletion is deferred because the finished session may be the caller and still on the
            // stack.
            task_runner_->deleteSoon(std::move(*it));
            it = clients_.erase(it);
        }
        else
        {
            ++it;
        }
    }

    bool any = false;
    forEachDesktopClient([&any](ClientSessionDesktop*) { any = true; });
    if (any)
        return;
    // Reached once no desktop viewer is left. The pause is cleared here because offer() sends only
    // ENABLE, so the next viewer would otherwise inherit it.
    desktop_proxy_->control(proto::internal::DesktopControl::DISABLE);
    desktop_proxy_->setPaused(false);
}

} // namespace host::test
