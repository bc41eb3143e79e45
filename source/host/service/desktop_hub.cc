/*
 * Lets the viewers of one desktop share a single agent. Orders go out through agent_host_, which
 * attaches and detaches the session, and proxy_, which takes the settings merged from the viewers;
 * what the agent captures comes back through callbacks and is handed to the viewers. attached_,
 * picture_seen_ and picture_timer_ together catch a desktop that connects but shows nothing: when
 * the wait runs out, the delegate is told that the agent failed.
 */
#include "host/service/desktop_hub.h"

#include "base/codec/shared_frame_encodings.h"
#include "base/logging.h"
#include "host/service/agent_host.h"
#include "host/service/client_session_data_transfer.h"
#include "host/service/desktop_viewers.h"

#include <atomic>

namespace host {

namespace {

// Read once in the hub's constructor, so a new value reaches only hubs built after it is set.
std::atomic<int64_t> g_no_picture_timeout_ms{DesktopHub::kNoPictureTimeout.count()};

} // namespace

// proxy_ is taken from agent_host_, so the host must be built first.
DesktopHub::DesktopHub(std::shared_ptr<base::TaskRunner> task_runner, const DesktopViewers& viewers,
                       Delegate* delegate)
    : viewers_(viewers),
      delegate_(delegate),
      agent_host_(std::make_unique<DesktopAgentHost>(task_runner, this)),
      proxy_(agent_host_->sessionProxy()),
      no_picture_timeout_(g_no_picture_timeout_ms.load(std::memory_order_relaxed)),
      picture_timer_(base::WaitableTimer::SINGLE_SHOT, task_runner)
{
    CHECK(delegate_);
    agent_host_->setListener(this);
}

DesktopHub::~DesktopHub()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Let go in the body, while the timer and the flags still exist for a callback that the
    // teardown might make.
    proxy_.reset();
    agent_host_.reset();
}

void DesktopHub::attach(uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    agent_host_->attachSession(FROM_HERE, session_id);
}

void DesktopHub::detach()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Cleared before the agent goes, so that no wait for a picture runs on and reports a wanted
    // detach as an agent failure.
    attached_ = false;
    picture_timer_.stop();
    agent_host_->detachSession(FROM_HERE);
    proxy_->stopAndDettach();
}

void DesktopHub::ensureAgent(uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    agent_host_->ensureAttached(session_id);
}

bool DesktopHub::isAgentNeeded()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return !viewers_.empty();
}

void DesktopHub::onAgentFailed(const std::string& reason)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    delegate_->onDesktopAgentFailed(reason);
}

void DesktopHub::onSharingStopped(const std::string& reason)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    delegate_->onDesktopSharingStopped(reason);
}

void DesktopHub::configureViewers()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (viewers_.empty())
    {
        LOG(INFO) << "No desktop clients";
        return;
    }

    LOG(INFO) << "Client session configured";

    // One desktop has one set of settings, so an option is on when at least one viewer wants it:
    // if one asks for disable_wallpaper and another for block_input, both are set. Building it
    // afresh on each call drops the wishes of viewers that have left.
    DesktopSession::Config config;
    viewers_.forEach([&config](ClientSessionDesktop* viewer) {
        const DesktopSession::Config& own = viewer->desktopSessionConfig();
        config.disable_font_smoothing |= own.disable_font_smoothing;
        config.disable_wallpaper |= own.disable_wallpaper;
        config.disable_effects |= own.disable_effects;
        config.block_input |= own.block_input;
        config.lock_at_disconnect |= own.lock_at_disconnect;
        config.clear_clipboard |= own.clear_clipboard;
        config.cursor_position |= own.cursor_position;
    });

    // Both are dropped while paused or while no desktop session is attached.
    proxy_->configure(config);
    proxy_->captureScreen();

    // A running wait is left alone, so a viewer that joins 2 s into it does not move the deadline.
    if (attached_ && !viewers_.paused && !picture_seen_ && !picture_timer_.isActive())
        picture_timer_.start(no_picture_timeout_, [this]() { onNoPicture(); });
}

void DesktopHub::onSharingDisabled()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    picture_timer_.stop();
    // attached_ is left as it is, so forgetting the picture is what lets a later
    // configureViewers() start a new wait.
    picture_seen_ = false;
}

// static
void DesktopHub::setNoPictureTimeoutForTesting(std::chrono::milliseconds timeout)
{
    g_no_picture_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

void DesktopHub::onNoPicture()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The cast rounds down: 1500 ms is logged in full but reported to the delegate as 1 s.
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(no_picture_timeout_).count();
    LOG(ERROR) << "The desktop gave no picture in " << no_picture_timeout_.count()
               << " ms since its viewers' sharing started: ending its viewers";
    delegate_->onDesktopAgentFailed("the desktop gave none in " + std::to_string(seconds) +
                                    " s since the sharing started");
}

void DesktopHub::onDesktopSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Desktop session is connected";
    // A new desktop owes the viewers a picture of its own.
    attached_ = true;
    picture_seen_ = false;
    // configureViewers() leaves a running timer alone, so an old wait is stopped here to give the
    // new desktop the full time.
    picture_timer_.stop();

    // Unpausing must come before configureViewers(), whose settings and capture request a paused
    // proxy drops.
    if (!viewers_.empty() && !viewers_.paused)
    {
        proxy_->control(proto::internal::DesktopControl::ENABLE);
        proxy_->setPaused(false);
    }

    configureViewers();
}

void DesktopHub::onDesktopSessionStopped()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Desktop session is disconnected";
    attached_ = false;
    picture_timer_.stop();
    delegate_->onDesktopSessionEnded();
}

void DesktopHub::onScreenCaptured(const base::Frame* frame, const base::MouseCursor* mouse_cursor)
{
    // Noted before the pause check: a picture held back from the viewers still shows that the
    // desktop gives them.
    picture_seen_ = true;
    picture_timer_.stop();
    // Frames in flight when the application paused the service stay here.
    if (viewers_.paused)
        return;
    // Viewers with the same settings that get the same region are sent the same bytes: the
    // frame is encoded once for them. Kept only while this frame is handed out.
    base::SharedFrameEncodings shared;
    // |shared| is gone when this method returns, so a viewer must not keep the pointer past
    // encodeScreen().
    viewers_.forEach(
        [&](ClientSessionDesktop* viewer) { viewer->encodeScreen(frame, mouse_cursor, &shared); });
}

void DesktopHub::onAudioCaptured(const proto::AudioPacket& audio_packet)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (viewers_.paused)
        return;
    viewers_.forEach([&](ClientSessionDesktop* viewer) { viewer->encodeAudio(audio_packet); });
}

void DesktopHub::onCursorPositionChanged(const proto::CursorPosition& cursor_position)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Passed on even while paused, unlike pictures and audio, and also to viewers that did not ask
    // for cursor_position.
    viewers_.forEach(
        [&](ClientSessionDesktop* viewer) { viewer->setCursorPosition(cursor_position); });
}

void DesktopHub::onScreenListChanged(const proto::ScreenList& list)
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

    viewers_.forEach([&](ClientSessionDesktop* viewer) { viewer->setScreenList(list); });
}

void DesktopHub::onDragEvent(const proto::DragEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    viewers_.forEach([&](ClientSessionDesktop* viewer) {
        // A viewer without a data-transfer session gets no drag events.
        if (ClientSessionDataTransfer* data_transfer = viewer->dataTransferSession())
            data_transfer->sendDragEvent(event);
    });
}

void DesktopHub::onInputStateEvent(const proto::InputStateEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    viewers_.forEach([&](ClientSessionDesktop* viewer) { viewer->onInputStateEvent(event); });
}

} // namespace host
