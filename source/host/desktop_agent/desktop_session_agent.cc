#include "host/desktop_agent/desktop_session_agent.h"

#include "base/audio/audio_capturer_wrapper.h"
#include "base/desktop/desktop_backend.h"
#include "base/desktop/desktop_environment.h"
#include "base/desktop/desktop_environment_win.h"
#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/region.h"
#include "base/ipc/ipc_channel_proxy.h"
#include "base/ipc/shared_memory_base.h"
#include "base/logging.h"
#include "base/power_controller_win.h"
#include "base/steady_time.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "base/win/login_session_win.h"
#include "base/win/message_window.h"
#include "host/shared/capture_pacing.h"
#include "host/desktop_agent/client_cursor_manager.h"
#include "host/shared/message_serialization.h"
#include "host/desktop_agent/screen_capturer_proxy.h"
#include "host/desktop_agent/win/input_injector_win.h"
#include "proto/host_agent.pb.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace host {

namespace {

// The agent keeps pace with the user's screen ahead of the user's own programs. Threads made
// later inherit the priority.
constexpr int kHighPriorityNice = -10;

// The pacing the loop starts with, until the service sets its own: at most 25 captures a second.
constexpr std::chrono::milliseconds kInitialCaptureInterval{40};

const char* actionName(int action)
{
    const std::string& name = proto::internal::DesktopControl::Action_Name(
        static_cast<proto::internal::DesktopControl::Action>(action));
    return name.c_str();
}

} // namespace

DesktopSessionAgent::DesktopSessionAgent(std::shared_ptr<base::TaskRunner> main_task_runner,
                                         std::shared_ptr<base::TaskRunner> capture_task_runner,
                                         std::shared_ptr<base::TaskRunner> input_task_runner,
                                         std::shared_ptr<base::TaskRunner> pipe_task_runner)
    : main_task_runner_(std::move(main_task_runner)),
      capture_task_runner_(std::move(capture_task_runner)),
      input_task_runner_(std::move(input_task_runner)),
      pipe_task_runner_(std::move(pipe_task_runner)),
      incoming_message_(std::make_unique<proto::internal::ServiceToDesktop>())
{
    LOG(INFO) << "Ctor";

    // The process ends with its pipe: when the session ends, the service closes it.
    if (::setpriority(PRIO_PROCESS, 0, kHighPriorityNice) != 0)
    {
        base::setLastErrorFromErrno();
        PLOG(WARNING) << "SetPriorityClass failed";
    }

    const uint32_t console_session_id = base::win::activeConsoleSessionId();
    if (console_session_id == base::win::kInvalidSessionId)
        LOG(WARNING) << "Invalid console session ID";

    uint32_t session_id = 0;
    if (!base::win::processIdToSessionId(::getpid(), &session_id))
    {
        base::setLastErrorFromErrno();
        PLOG(WARNING) << "ProcessIdToSessionId failed";
    }

    outside_console_session_ = console_session_id != session_id;
}

DesktopSessionAgent::~DesktopSessionAgent()
{
    LOG(INFO) << "Dtor";
}

void DesktopSessionAgent::connectChannel(Delegate* delegate, std::u16string_view channel_id)
{
    pipe_task_runner_->postTask(
        [self = shared_from_this(), delegate, id = std::u16string(channel_id)]() {
            self->connectOnPipeThread(delegate, id);
        });
}

void DesktopSessionAgent::connectOnPipeThread(Delegate* delegate, std::u16string channel_id)
{
    DCHECK(pipe_task_runner_->belongsToCurrentThread());
    channel_id_ = std::move(channel_id);
    delegate_.store(delegate);

    channel_ = std::make_unique<base::IpcChannel>();
    if (!channel_->connect(base::wideFromUtf16(channel_id_)))
    {
        // A failure without a system error of its own still counts as one.
        const uint32_t error = base::lastError();
        connect_error_.store(error != 0 ? error : ENOTCONN);
        LOG(WARNING) << "Connection failed";
        onIpcDisconnected();
        return;
    }

    {
        std::scoped_lock lock(channel_proxy_lock_);
        channel_proxy_ = channel_->channelProxy();
    }
    channel_->setListener(this);
    channel_->resume();
    LOG(INFO) << "Host process connected";
}

void DesktopSessionAgent::onIpcDisconnected()
{
    DCHECK(pipe_task_runner_->belongsToCurrentThread());
    LOG(INFO) << "Desktop<=>Host IPC channel disconnected";

    // Not inside its own callback.
    pipe_task_runner_->deleteSoon(std::move(channel_));

    capture_task_runner_->postTask([self = shared_from_this()]() {
        if (Delegate* delegate = self->delegate_.exchange(nullptr))
            delegate->onAgentFinished();
    });
}

void DesktopSessionAgent::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK(pipe_task_runner_->belongsToCurrentThread());
    if (!incoming_message_->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from service";
        return;
    }

    // Everything the message touches belongs to the main thread; the order stays that of the
    // pipe.
    main_task_runner_->postTask(
        [self = shared_from_this(), message = std::move(*incoming_message_)]() {
            self->onServiceMessage(message);
        });
    incoming_message_->Clear();
}

void DesktopSessionAgent::onServiceMessage(const proto::internal::ServiceToDesktop& message)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    using Message = proto::internal::ServiceToDesktop;

    switch (message.message_case())
    {
        case Message::kControl:
            onDesktopControl(message.control().action());
            break;

        case Message::kConfigure:
            configure(message);
            break;

        case Message::kSelectSource:
            selectSource(message);
            break;

        case Message::kNextScreenCapture:
            captureEnd(std::chrono::milliseconds(message.next_screen_capture().update_interval()),
                       /* answered= */ true);
            break;

        case Message::kKeyEvent:
            if (input_injector_)
                input_injector_->injectKeyEvent(message.key_event());
            break;

        case Message::kDragEvent:
            if (drag_drop_client_)
                drag_drop_client_->injectDragEvent(message.drag_event());
            break;

        case Message::kMouseEvent:
            if (input_injector_)
                input_injector_->injectMouseEvent(message.mouse_event());
            break;

        case Message::kHotkeyEvent:
            if (input_injector_)
                input_injector_->injectHotkeyEvent(message.hotkey_event());
            break;

        case Message::kInputState:
            if (input_injector_)
                input_injector_->releaseAll();
            break;

        default:
            LOG(ERROR) << "Unhandled message from service";
            break;
    }
}

void DesktopSessionAgent::onDesktopControl(int action)
{
    LOG(INFO) << "Control received: " << actionName(action);

    switch (action)
    {
        case proto::internal::DesktopControl::ENABLE:
            if (started_ && paused_)
                resume();
            else
                start();
            break;

        case proto::internal::DesktopControl::DISABLE:
            pause();
            break;

        case proto::internal::DesktopControl::LOGOFF:
            base::PowerController::logoff();
            break;

        case proto::internal::DesktopControl::LOCK:
            base::PowerController::lock();
            break;

        default:
            break;
    }
}

void DesktopSessionAgent::configure(const proto::internal::ServiceToDesktop& message)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    const proto::internal::Configure& config = message.configure();

    LOG(INFO) << "Configure received";
    LOG(INFO) << "Disable wallpaper: " << config.disable_wallpaper();
    LOG(INFO) << "Disable effects: " << config.disable_effects();
    LOG(INFO) << "Disable font smoothing: " << config.disable_font_smoothing();
    LOG(INFO) << "Block input: " << config.block_input();
    LOG(INFO) << "Lock at disconnect: " << config.lock_at_disconnect();
    LOG(INFO) << "Clear clipboard: " << config.clear_clipboard();
    LOG(INFO) << "Cursor position: " << config.cursor_position();

    // The capturer reads these settings on the capture thread, so they are kept there.
    capture_task_runner_->postTask([wallpaper = !config.disable_wallpaper(),
                                    effects = !config.disable_effects(),
                                    font_smoothing = !config.disable_font_smoothing()]() {
        base::DesktopEnvironment* environment = base::DesktopEnvironment::instance();
        environment->setWallpaper(wallpaper);
        environment->setEffects(effects);
        environment->setFontSmoothing(font_smoothing);
    });

    send_cursor_position_ = config.cursor_position();

    if (input_injector_)
        input_injector_->setBlockInput(config.block_input());
    else
        LOG(ERROR) << "Input injector NOT initialized";

    if (local_input_monitor_)
        local_input_monitor_->setListener(this);

    lock_at_disconnect_ = config.lock_at_disconnect();
}

void DesktopSessionAgent::selectSource(const proto::internal::ServiceToDesktop& message)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    LOG(INFO) << "Select source received";

    if (!screen_capturer_)
    {
        LOG(ERROR) << "Screen capturer NOT initialized";
        return;
    }

    const proto::Screen& screen = message.select_source().screen();
    screen_capturer_->selectScreen(
        screen.id(), base::Size(screen.resolution().width(), screen.resolution().height()));
}

void DesktopSessionAgent::start()
{
    if (!main_task_runner_->belongsToCurrentThread())
    {
        main_task_runner_->postTask([self = shared_from_this()]() { self->start(); });
        return;
    }

    if (started_)
    {
        LOG(ERROR) << "Session already started";
        return;
    }
    started_ = true;

    input_injector_ = std::make_unique<InputInjectorWin>(input_task_runner_);

    // The cursor pipe is served whatever the desktop: a viewer's link stays whole where its
    // cursor window cannot be shown.
    cursor_manager_ = std::make_unique<ClientCursorManager>(pipe_task_runner_, main_task_runner_);
    cursor_manager_->start(channel_id_);
    std::shared_ptr<base::DesktopBackend> backend = base::DesktopBackend::forProcess();
    if (!backend->supports(base::DesktopFacility::REMOTE_CURSOR_OVERLAY))
        LOG(INFO) << backend->unsupported(base::DesktopFacility::REMOTE_CURSOR_OVERLAY);

    // The monitor watches an X server's devices: on a Wayland desktop it would watch Xwayland,
    // which sees the local pointer only over X windows.
    if (backend->kind() == base::DesktopKind::WAYLAND &&
        !backend->supports(base::DesktopFacility::LOCAL_INPUT_WATCH))
    {
        LOG(INFO) << backend->unsupported(base::DesktopFacility::LOCAL_INPUT_WATCH);
    }
    else if (!outside_console_session_)
    {
        local_input_monitor_ = LocalInputMonitor::create(pipe_task_runner_, main_task_runner_);
        local_input_monitor_->start();
    }

    drag_drop_client_ = common::DragDropClient::create(this, main_task_runner_);

    capture_scheduler_ = std::make_unique<CaptureScheduler>();
    capture_scheduler_->interval = kInitialCaptureInterval;

    shared_memory_factory_ = std::make_unique<base::SharedMemoryFactory>(this);

    screen_capturer_ = std::make_unique<ScreenCapturerProxy>(capture_task_runner_);
    screen_capturer_->setSharedMemoryFactory(shared_memory_factory_.get());
    screen_capturer_->createCapturer();
    screen_capturer_->start(this);

    startAudio();

    message_window_ = std::make_unique<base::win::MessageWindow>();
    if (!message_window_->create([this](base::win::UINT message, base::win::WPARAM wparam,
                                        base::win::LPARAM lparam, base::win::LRESULT& result) {
            return onWindowsMessage(message, wparam, lparam, result);
        }))
    {
        LOG(ERROR) << "Couldn't create MessageWindow.";
        return;
    }

    LOG(INFO) << "Session successfully started";
    captureBegin();
}

void DesktopSessionAgent::startAudio()
{
    std::shared_ptr<base::IpcChannelProxy> proxy;
    {
        std::scoped_lock lock(channel_proxy_lock_);
        proxy = channel_proxy_;
    }
    audio_capturer_ = std::make_unique<base::AudioCapturerWrapper>(std::move(proxy));
}

void DesktopSessionAgent::pause()
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    if (!started_ || stopped_ || paused_)
        return;

    // Nothing is captured while nobody watches: the loop stops at its next capture and the
    // sound capture ends.
    paused_ = true;
    audio_capturer_.reset();
    LOG(INFO) << "Session paused";
}

void DesktopSessionAgent::resume()
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    if (stopped_ || !paused_)
        return;

    paused_ = false;
    startAudio();
    LOG(INFO) << "Session resumed";

    // The loop goes on where it stopped; a capture still under way goes on by itself.
    if (capture_state_ == CaptureState::IDLE)
        captureBegin();
}

void DesktopSessionAgent::stop()
{
    delegate_.store(nullptr);
    main_task_runner_->postTask([self = shared_from_this()]() { self->stopOnMainThread(); });
}

void DesktopSessionAgent::stopOnMainThread()
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    if (!started_ || stopped_)
        return;
    stopped_ = true;

    capture_scheduler_.reset();
    capture_state_ = CaptureState::IDLE;

    // The capture core goes on the capture thread after the work queued there. Its frames
    // report to the factory, which therefore goes after it, on the same thread; the desktop's
    // settings are put back there too, once no capturer uses them.
    screen_capturer_.reset();
    capture_task_runner_->postTask(
        [self = shared_from_this(), factory = std::shared_ptr<base::SharedMemoryFactory>(
                                        std::move(shared_memory_factory_))]() mutable {
            factory.reset();
            base::DesktopEnvironment::instance()->revertAll();
            // Results the core posted to the main thread before it went still name the agent:
            // the agent goes after them.
            const std::shared_ptr<base::TaskRunner> main_task_runner = self->main_task_runner_;
            main_task_runner->postTask([self = std::move(self)]() {});
        });

    // The cursor windows' server lives on the pipe thread.
    pipe_task_runner_->deleteSoon(std::move(cursor_manager_));

    local_input_monitor_.reset();
    // Made on this thread and reporting to it, it goes here too: a drag still under way ends,
    // since the viewer's answers can no longer arrive.
    drag_drop_client_.reset();
    input_injector_.reset();
    audio_capturer_.reset();
    message_window_.reset();

    if (lock_at_disconnect_)
    {
        LOG(INFO) << "Enabled locking of user session when disconnected";
        base::PowerController::lock();
        lock_at_disconnect_ = false;
    }

    LOG(INFO) << "Session successfully stopped";
}

void DesktopSessionAgent::onDragEvent(const proto::DragEvent& event)
{
    send([&event](proto::internal::DesktopToService* message) {
        *message->mutable_drag_event() = event;
    });
}

std::chrono::milliseconds DesktopSessionAgent::captureIntervalForTesting() const
{
    return capture_scheduler_ ? capture_scheduler_->interval : std::chrono::milliseconds::zero();
}

bool DesktopSessionAgent::onWindowsMessage(base::win::UINT message, base::win::WPARAM /* wparam */,
                                           base::win::LPARAM /* lparam */,
                                           base::win::LRESULT& result)
{
    switch (message)
    {
        case base::win::WM_QUERYENDSESSION:
            LOG(INFO) << "WM_QUERYENDSESSION received";
            base::DesktopEnvironmentWin::updateEnvironment();
            result = 1;
            return true;

        case base::win::WM_ENDSESSION:
            LOG(INFO) << "WM_ENDSESSION received";
            result = 0;
            return true;

        default:
            return false;
    }
}

void DesktopSessionAgent::onLocalInputChanged(bool active)
{
    if (!main_task_runner_->belongsToCurrentThread())
    {
        main_task_runner_->postTask(
            [self = shared_from_this(), active]() { self->onLocalInputChanged(active); });
        return;
    }

    if (input_injector_)
        input_injector_->releaseAll();

    send([active](proto::internal::DesktopToService* message) {
        proto::InputStateEvent* event = message->mutable_input_state();
        event->set_source(proto::InputStateEvent::DESKTOP);
        event->set_locked(active);
    });
}

void DesktopSessionAgent::onScreenListChanged(const ScreenCapturer::ScreenList& list,
                                              ScreenCapturer::ScreenId screen_id)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    send([&list, screen_id](proto::internal::DesktopToService* message) {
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

void DesktopSessionAgent::onScreenCaptured(const base::Frame* frame,
                                           const base::MouseCursor* cursor)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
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
    {
        if (input_injector_)
            input_injector_->setScreenOffset(frame->topLeft());
        if (drag_drop_client_)
            drag_drop_client_->setScreenOffset(frame->topLeft());
    }

    if (!has_frame && !cursor)
    {
        // Nothing changed: the loop goes on without the service.
        captureEnd(capture_scheduler_->interval, /* answered= */ false);
        return;
    }

    // The frame's first stamp: the picture is here, one task after the capturer gave it.
    const int64_t capture_time = base::steadyMicroseconds();
    if (has_frame)
    {
        LOG(INFO) << "Frame: capture "
                  << base::durationText(base::steadyMicroseconds(capture_scheduler_->begin_time),
                                        capture_time)
                  << " ms";
    }

    send([frame = has_frame ? frame : nullptr, cursor,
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

void DesktopSessionAgent::onCursorPositionChanged(const base::Point& position)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    if (!send_cursor_position_)
        return;

    send([&position](proto::internal::DesktopToService* message) {
        message->mutable_cursor_position()->set_x(position.x());
        message->mutable_cursor_position()->set_y(position.y());
    });
}

void DesktopSessionAgent::onSharedMemoryCreate(int id)
{
    LOG(INFO) << "Shared memory created: " << id;
    send([id](proto::internal::DesktopToService* message) {
        message->mutable_shared_buffer()->set_type(proto::internal::SharedBuffer::CREATE);
        message->mutable_shared_buffer()->set_shared_buffer_id(id);
    });
}

void DesktopSessionAgent::onSharedMemoryDestroy(int id)
{
    LOG(INFO) << "Shared memory destroyed: " << id;
    send([id](proto::internal::DesktopToService* message) {
        message->mutable_shared_buffer()->set_type(proto::internal::SharedBuffer::RELEASE);
        message->mutable_shared_buffer()->set_shared_buffer_id(id);
    });
}

void DesktopSessionAgent::captureBegin()
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    if (!capture_scheduler_ || !screen_capturer_)
        return;

    if (paused_)
    {
        capture_state_ = CaptureState::IDLE;
        return;
    }

    capture_state_ = CaptureState::CAPTURING;
    capture_scheduler_->begin_time = std::chrono::steady_clock::now();
    screen_capturer_->captureFrame();
}

void DesktopSessionAgent::captureEnd(std::chrono::milliseconds update_interval, bool answered)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    if (!capture_scheduler_)
    {
        LOG(WARNING) << "No capture scheduler";
        return;
    }

    if (answered &&
        (capture_state_ == CaptureState::SCHEDULED || capture_state_ == CaptureState::CAPTURING))
    {
        // A request while a capture is on its way already: that capture answers it. One
        // capture in flight, never a second loop.
        if (update_interval.count() != 0)
            capture_scheduler_->interval = update_interval;
        return;
    }

    capture_scheduler_->end_time = std::chrono::steady_clock::now();

    std::chrono::milliseconds delay = std::chrono::milliseconds::zero();
    if (update_interval.count() != 0)
    {
        capture_scheduler_->interval = update_interval;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            capture_scheduler_->end_time - capture_scheduler_->begin_time);
        delay = nextCaptureDelay(update_interval, elapsed);
    }

    capture_state_ = CaptureState::SCHEDULED;
    main_task_runner_->postDelayedTask([self = shared_from_this()]() { self->captureBegin(); },
                                       delay);
}

void DesktopSessionAgent::send(const std::function<void(proto::internal::DesktopToService*)>& fill)
{
    std::shared_ptr<base::IpcChannelProxy> proxy;
    {
        std::scoped_lock lock(channel_proxy_lock_);
        proxy = channel_proxy_;
    }
    if (!proxy)
        return;

    proto::internal::DesktopToService message;
    fill(&message);
    proxy->send(serializeMessage(message));
}

} // namespace host
