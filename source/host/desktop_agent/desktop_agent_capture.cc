#include "host/desktop_agent/desktop_agent_capture.h"

#include "base/desktop/desktop_environment.h"
#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/region.h"
#include "base/ipc/shared_memory_base.h"
#include "base/logging.h"
#include "base/steady_time.h"
#include "base/task_runner.h"
#include "host/desktop_agent/desktop_agent_sender.h"
#include "host/desktop_agent/screen_capturer_proxy.h"
#include "host/desktop_agent/way_out.h"
#include "proto/host_agent.pb.h"

namespace host {

namespace {

// The pacing the loop starts with, until the service sets its own: at most 25 captures a second.
constexpr std::chrono::milliseconds kInitialCaptureInterval{40};

} // namespace

DesktopAgentCapture::DesktopAgentCapture(std::shared_ptr<base::TaskRunner> main_task_runner,
                                         std::shared_ptr<base::TaskRunner> capture_task_runner,
                                         const DesktopAgentSender* sender,
                                         std::function<void(const base::Point&)> on_frame_at)
    : main_task_runner_(std::move(main_task_runner)),
      capture_task_runner_(std::move(capture_task_runner)),
      sender_(sender),
      on_frame_at_(std::move(on_frame_at))
{}

DesktopAgentCapture::~DesktopAgentCapture() = default;

void DesktopAgentCapture::setAppearance(bool wallpaper, bool effects, bool font_smoothing)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The capturer reads these settings on the capture thread, so they are kept there.
    capture_task_runner_->postTask([wallpaper, effects, font_smoothing]() {
        base::DesktopEnvironment* environment = base::DesktopEnvironment::instance();
        environment->setWallpaper(wallpaper);
        environment->setEffects(effects);
        environment->setFontSmoothing(font_smoothing);
    });
}

void DesktopAgentCapture::start(ScreenCapturer::Delegate* capturer_delegate,
                                base::SharedMemoryFactory::Delegate* memory_delegate,
                                std::weak_ptr<const void> owner)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    owner_ = std::move(owner);

    pacer_ = std::make_unique<CapturePacer>(kInitialCaptureInterval);

    shared_memory_factory_ = std::make_unique<base::SharedMemoryFactory>(memory_delegate);

    screen_capturer_ = std::make_unique<ScreenCapturerProxy>(capture_task_runner_);
    screen_capturer_->setSharedMemoryFactory(shared_memory_factory_.get());
    screen_capturer_->createCapturer();
    screen_capturer_->start(capturer_delegate);
}

void DesktopAgentCapture::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    pacer_.reset();
    capture_state_ = CaptureState::IDLE;

    // The capture core goes on the capture thread after the work queued there. Its frames
    // report to the factory, which therefore goes after it, on the same thread; the desktop's
    // settings are put back there too, once no capturer uses them.
    screen_capturer_.reset();
    capture_task_runner_->postTask([owner = owner_.lock(), main_task_runner = main_task_runner_,
                                    factory = std::shared_ptr<base::SharedMemoryFactory>(
                                        std::move(shared_memory_factory_))]() mutable {
        factory.reset();
        setWayOutStep(kRevertStep);
        base::DesktopEnvironment::instance()->revertAll();
        setWayOutStep("closing the desktop's connections");
        // Results the core posted to the main thread before it went still name the owner,
        // the capturer's delegate: the owner goes after them.
        main_task_runner->postTask([owner = std::move(owner)]() {});
    });
}

void DesktopAgentCapture::pause()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    paused_ = true;
    // Nobody watches: what the capturer holds of the desktop goes too (on GNOME on Wayland the
    // compositor would otherwise go on painting the screen cast), and comes back with the next
    // capture.
    if (screen_capturer_)
        screen_capturer_->releaseDesktop();
}

void DesktopAgentCapture::resume()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    paused_ = false;

    // The loop goes on where it stopped; a capture still under way goes on by itself.
    if (capture_state_ == CaptureState::IDLE)
        captureBegin();
}

bool DesktopAgentCapture::paused() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return paused_;
}

void DesktopAgentCapture::captureBegin()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Whoever calls, a capture scheduled before is overtaken.
    ++schedule_serial_;
    if (!pacer_ || !screen_capturer_)
        return;

    if (paused_)
    {
        capture_state_ = CaptureState::IDLE;
        return;
    }

    capture_state_ = CaptureState::CAPTURING;
    pacer_->captureBegun(std::chrono::steady_clock::now());
    screen_capturer_->captureFrame();
}

void DesktopAgentCapture::captureEnd(std::chrono::milliseconds update_interval, bool answered)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!pacer_)
    {
        LOG(WARNING) << "No capture pacer";
        return;
    }

    if (answered &&
        (capture_state_ == CaptureState::SCHEDULED || capture_state_ == CaptureState::CAPTURING))
    {
        // A request while a capture is on its way already: that capture answers it. One
        // capture in flight, never a second loop.
        pacer_->setInterval(update_interval);
        return;
    }

    const auto now = std::chrono::steady_clock::now();
    scheduleCapture(answered ? pacer_->answered(now, update_interval)
                             : pacer_->nothingCaptured(now));
}

void DesktopAgentCapture::onPictureArrived()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Paused or stopped: the next capture, whenever it comes, takes the newest picture.
    if (!pacer_ || capture_state_ == CaptureState::IDLE)
        return;
    const std::optional<std::chrono::milliseconds> delay =
        pacer_->pictureArrived(std::chrono::steady_clock::now());
    if (delay && capture_state_ == CaptureState::SCHEDULED)
        scheduleCapture(*delay);
}

void DesktopAgentCapture::scheduleCapture(std::chrono::milliseconds delay)
{
    capture_state_ = CaptureState::SCHEDULED;
    // The step holds the owner, and with it this loop, until it has run.
    main_task_runner_->postDelayedTask(
        [this, owner = owner_.lock(), serial = ++schedule_serial_]() {
            if (serial == schedule_serial_)
                captureBegin();
        },
        delay);
}

void DesktopAgentCapture::selectScreen(const proto::Screen& screen)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!screen_capturer_)
    {
        LOG(ERROR) << "Screen capturer NOT initialized";
        return;
    }

    screen_capturer_->selectScreen(
        screen.id(), base::Size(screen.resolution().width(), screen.resolution().height()));
}

void DesktopAgentCapture::onScreenListChanged(const ScreenCapturer::ScreenList& list,
                                              ScreenCapturer::ScreenId screen_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    sender_->send([&list, screen_id](proto::internal::DesktopToService* message) {
        proto::ScreenList* screen_list = message->mutable_screen_list();
        screen_list->set_current_screen(screen_id);

        for (const base::Size& resolution : list.resolutions)
        {
            proto::Resolution* item = screen_list->add_resolution();
            item->set_width(resolution.width());
            item->set_height(resolution.height());
        }

        for (const ScreenCapturer::Screen& screen : list.screens)
        {
            proto::Screen* item = screen_list->add_screen();
            item->set_id(screen.id);
            item->set_title(screen.title);
            item->mutable_position()->set_x(screen.position.x());
            item->mutable_position()->set_y(screen.position.y());
            item->mutable_resolution()->set_width(screen.resolution.width());
            item->mutable_resolution()->set_height(screen.resolution.height());
            item->mutable_dpi()->set_x(screen.dpi.x());
            item->mutable_dpi()->set_y(screen.dpi.y());
            if (screen.is_primary)
                screen_list->set_primary_screen(screen.id);
        }
    });
    LOG(INFO) << "Sending screen list to service";
}

void DesktopAgentCapture::onScreenCaptured(const base::Frame* frame,
                                           const base::MouseCursor* cursor)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // After stop the capturer, and the frame with it, may be gone already.
    if (!screen_capturer_ || capture_state_ != CaptureState::CAPTURING)
        return;

    bool has_frame = frame && !frame->constUpdatedRegion().isEmpty();
    if (has_frame && !frame->sharedMemory())
    {
        // The service reads frames from shared memory only: this one is dropped, and the loop
        // goes on at its next tick, which may have a block again. The service asks for nothing
        // by itself, so stopping here would stop the capture for good.
        if (!frames_without_memory_)
            LOG(ERROR) << "Unable to get shared memory: frames dropped until it can be had";
        frames_without_memory_ = true;
        has_frame = false;
    }
    else if (has_frame && frames_without_memory_)
    {
        LOG(INFO) << "Shared memory can be had again";
        frames_without_memory_ = false;
    }

    if (has_frame)
        on_frame_at_(frame->topLeft());

    if (!has_frame && !cursor)
    {
        // Nothing changed: the loop goes on without the service.
        captureEnd(pacer_->interval(), /* answered= */ false);
        return;
    }

    // The frame's first stamp: the picture is here, one task after the capturer gave it.
    const int64_t capture_time = base::steadyMicroseconds();
    if (has_frame)
    {
        LOG(INFO) << "Frame: capture "
                  << base::durationText(base::steadyMicroseconds(pacer_->begun()), capture_time)
                  << " ms";
    }

    sender_->send([frame = has_frame ? frame : nullptr, cursor,
                   capture_time](proto::internal::DesktopToService* message) {
        proto::internal::ScreenCaptured* captured = message->mutable_screen_captured();
        if (frame)
        {
            proto::internal::DesktopFrame* desktop_frame = captured->mutable_frame();
            desktop_frame->set_capture_time(capture_time);
            desktop_frame->set_capturer_type(static_cast<uint32_t>(frame->capturerType()));
            desktop_frame->set_shared_buffer_id(frame->sharedMemory()->id());
            desktop_frame->set_width(frame->size().width());
            desktop_frame->set_height(frame->size().height());

            for (base::Region::Iterator it(frame->constUpdatedRegion()); !it.isAtEnd();
                 it.advance())
            {
                const base::Rect rect = it.rect();
                proto::Rect* dirty_rect = desktop_frame->add_dirty_rect();
                dirty_rect->set_x(rect.left());
                dirty_rect->set_y(rect.top());
                dirty_rect->set_width(rect.width());
                dirty_rect->set_height(rect.height());
            }
        }

        if (cursor)
        {
            proto::internal::MouseCursor* mouse_cursor = captured->mutable_mouse_cursor();
            mouse_cursor->set_width(cursor->width());
            mouse_cursor->set_height(cursor->height());
            mouse_cursor->set_hotspot_x(cursor->hotSpotX());
            mouse_cursor->set_hotspot_y(cursor->hotSpotY());
            mouse_cursor->set_dpi_x(cursor->constDpi().x());
            mouse_cursor->set_dpi_y(cursor->constDpi().y());
            mouse_cursor->set_data(cursor->constImage().data(), cursor->constImage().size());
        }
    });
    capture_state_ = CaptureState::WAITING;
}

std::chrono::milliseconds DesktopAgentCapture::interval() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return pacer_ ? pacer_->interval() : std::chrono::milliseconds::zero();
}

} // namespace host
