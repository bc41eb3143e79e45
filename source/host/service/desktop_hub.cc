#include "host/service/desktop_hub.h"

#include "base/codec/shared_frame_encodings.h"
#include "base/logging.h"
#include "host/service/agent_host.h"
#include "host/service/client_session_data_transfer.h"
#include "host/service/desktop_viewers.h"

namespace host {

DesktopHub::DesktopHub(std::shared_ptr<base::TaskRunner> task_runner, const DesktopViewers& viewers,
                       Delegate* delegate)
    : viewers_(viewers),
      delegate_(delegate),
      agent_host_(std::make_unique<DesktopAgentHost>(std::move(task_runner), this)),
      proxy_(agent_host_->sessionProxy())
{
    CHECK(delegate_);
    agent_host_->setListener(this);
}

DesktopHub::~DesktopHub()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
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
}

void DesktopHub::onDesktopSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Desktop session is connected";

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
    delegate_->onDesktopSessionEnded();
}

void DesktopHub::onScreenCaptured(const base::Frame* frame, const base::MouseCursor* mouse_cursor)
{
    // Frames in flight when the application paused the service stay here.
    if (viewers_.paused)
        return;
    // Viewers with the same settings that get the same region are sent the same bytes: the
    // frame is encoded once for them. Kept only while this frame is handed out.
    base::SharedFrameEncodings shared;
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
