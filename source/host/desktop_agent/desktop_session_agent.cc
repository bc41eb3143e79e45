/*
 * Carries the service's messages to the desktop and the desktop's reports back over the pipe.
 * Messages are parsed on the pipe thread and handled on the main thread, where they drive the
 * input, cursor, capture and audio parts; the agent's own reports leave through sender_. A session
 * is started once, may be paused and resumed as viewers go and come, and is stopped once. When the
 * pipe ends or cannot be opened, the delegate is told twice: at once on the pipe thread, then on
 * the capture thread, where the owner calls stop().
 */
#include "host/desktop_agent/desktop_session_agent.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/desktop_environment_win.h"
#include "base/logging.h"
#include "base/power_controller_win.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "base/win/login_session_win.h"
#include "base/win/message_window.h"
#include "host/desktop_agent/way_out.h"
#include "proto/host_agent.pb.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace host {

namespace {

// What the service hears when the person at the computer ends the sharing with the desktop's own
// control (GNOME Shell's indicator).
constexpr char kSharingStoppedReason[] = "the local user stopped the sharing";

// The agent keeps pace with the user's screen ahead of the user's own programs. Threads made
// later inherit the priority.
constexpr int kHighPriorityNice = -10;

const char* actionName(int action)
{
    // protobuf answers a reference to a string that outlives the call, so its characters may be
    // returned; a value without a name gives an empty string.
    const std::string& name = proto::internal::DesktopControl::Action_Name(
        static_cast<proto::internal::DesktopControl::Action>(action));
    return name.c_str();
}

} // namespace

// The parts borrow sender_ and share the runners. The capture part tells the input part through
// the callback where the shown screen starts, so that the viewers' mouse positions fall on that
// screen; its bare |this| holds because capture_ is a member.
DesktopSessionAgent::DesktopSessionAgent(std::shared_ptr<base::TaskRunner> main_task_runner,
                                         std::shared_ptr<base::TaskRunner> capture_task_runner,
                                         std::shared_ptr<base::TaskRunner> input_task_runner,
                                         std::shared_ptr<base::TaskRunner> pipe_task_runner)
    : main_task_runner_(std::move(main_task_runner)),
      capture_task_runner_(std::move(capture_task_runner)),
      input_task_runner_(std::move(input_task_runner)),
      pipe_task_runner_(std::move(pipe_task_runner)),
      incoming_message_(std::make_unique<proto::internal::ServiceToDesktop>()),
      input_(main_task_runner_, input_task_runner_, pipe_task_runner_, &sender_),
      cursor_(main_task_runner_, pipe_task_runner_, &sender_),
      capture_(main_task_runner_, capture_task_runner_, &sender_,
               [this](const base::Point& top_left) { input_.setScreenOffset(top_left); }),
      audio_(&sender_)
{
    LOG(INFO) << "Ctor";

    // The process ends with its pipe: when the session ends, the service closes it.
    if (::setpriority(PRIO_PROCESS, 0, kHighPriorityNice) != 0)
    {
        // errno is saved before another call can change it. Raising the priority may be refused to
        // an ordinary user; the agent then runs on at its usual one.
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

    // Also true when there is no console session, since the invalid id matches no real one. With
    // the console in session 2, an agent in session 2 gives false and one in session 3 gives true.
    outside_console_session_ = console_session_id != session_id;
}

DesktopSessionAgent::~DesktopSessionAgent()
{
    LOG(INFO) << "Dtor";
}

// The id is copied because the caller's view may be gone when the task runs. shared_from_this()
// needs an agent already held by a shared_ptr.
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
    // Set before the connection is tried, so that a failure can be reported too.
    delegate_.store(delegate);

    channel_ = std::make_unique<base::IpcChannel>();
    if (!channel_->connect(base::wideFromUtf16(channel_id_)))
    {
        // A failure without a system error of its own still counts as one.
        const uint32_t error = base::lastError();
        connect_error_.store(error != 0 ? error : ENOTCONN);
        LOG(WARNING) << "Connection failed";
        // A pipe that did not open takes the same way out as one that ended.
        onIpcDisconnected();
        return;
    }

    // The proxy and the listener are in place before resume(), so the first message finds its
    // receiver and an answer to it finds the pipe.
    sender_.setProxy(channel_->channelProxy());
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

    // Told directly on this thread, so that the deadline for the way out runs even if the capture
    // or the main thread is stuck. Once stop() has run the delegate is null and neither report is
    // made.
    if (Delegate* delegate = delegate_.load())
        delegate->onAgentEnding();

    capture_task_runner_->postTask([self = shared_from_this()]() {
        // Taking the pointer out lets the end be reported once at most; |self| keeps the agent
        // alive until the task has run.
        if (Delegate* delegate = self->delegate_.exchange(nullptr))
            delegate->onAgentFinished();
    });
}

void DesktopSessionAgent::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK(pipe_task_runner_->belongsToCurrentThread());
    // The message object is reused from one buffer to the next. A buffer that does not parse is
    // dropped and the pipe goes on.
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
            LOG(INFO) << "Select source received";
            capture_.selectScreen(message.select_source().screen());
            break;

        case Message::kNextScreenCapture:
            capture_.captureEnd(
                std::chrono::milliseconds(message.next_screen_capture().update_interval()),
                /* answered= */ true);
            break;

        // After the person at the computer stopped the sharing, the viewers' input is dropped
        // until a new sharing begins: it would open a new session with the desktop.
        case Message::kKeyEvent:
            if (!sharing_stopped_)
                input_.injectKeyEvent(message.key_event());
            break;

        case Message::kDragEvent:
            if (!sharing_stopped_)
                input_.injectDragEvent(message.drag_event());
            break;

        case Message::kMouseEvent:
            if (!sharing_stopped_)
                input_.injectMouseEvent(message.mouse_event());
            break;

        case Message::kHotkeyEvent:
            if (!sharing_stopped_)
                input_.injectHotkeyEvent(message.hotkey_event());
            break;

        case Message::kInputState:
            // Not held back by sharing_stopped_: keys and buttons still held must be let go even
            // then.
            input_.releaseAll();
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
            // The first ENABLE starts the session and one after a DISABLE resumes it. One that
            // comes while the session runs goes to start(), which logs an error and changes
            // nothing.
            if (started_ && capture_.paused())
                resume();
            else
                start();
            break;

        case proto::internal::DesktopControl::DISABLE:
            // Paused, not stopped: the parts stay made for the next ENABLE, and stop() follows
            // when the pipe ends.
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

    // The settings say what to disable and setAppearance() takes what to keep, hence the
    // negations: disable_wallpaper true becomes false here.
    capture_.setAppearance(!config.disable_wallpaper(), !config.disable_effects(),
                           !config.disable_font_smoothing());
    cursor_.setSendPosition(config.cursor_position());
    input_.setBlockInput(config.block_input());
    input_.setLocalInputListener(this);
    lock_at_disconnect_ = config.lock_at_disconnect();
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
    // Not cleared on pause or stop, so an agent object runs a single session.
    started_ = true;

    const std::shared_ptr<base::DesktopBackend> backend = base::DesktopBackend::forProcess();
    // The input part comes before the capture part, whose callback sets the screen offset in it.
    input_.start(*backend, outside_console_session_, this);
    // channel_id_ was written on the pipe thread before the channel was resumed, and ENABLE gets
    // here by a task posted later, so no lock is needed.
    cursor_.start(channel_id_, *backend);
    capture_.start(this, this, weak_from_this());
    audio_.start();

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
    capture_.captureBegin();
}

void DesktopSessionAgent::pause()
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    if (!started_ || stopped_ || capture_.paused())
        return;

    // Nothing is captured while nobody watches: the loop stops at its next capture, the sound
    // capture ends, and the desktop's sessions for the pictures and the input go (a compositor
    // shows the desktop as shared while they live).
    capture_.pause();
    input_.releaseDesktop();
    audio_.stop();
    LOG(INFO) << "Session paused";
}

void DesktopSessionAgent::resume()
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    if (stopped_ || !capture_.paused())
        return;

    // Cleared first, so that the viewers' input passes again. The sharing is allowed again before
    // the capture goes on, since the capture needs the desktop's sessions.
    sharing_stopped_ = false;
    // The service enables the agent again only for a viewer that connected after the stop: the
    // desktop's sessions may be made again.
    base::DesktopBackend::forProcess()->resumeSharing();
    audio_.start();
    LOG(INFO) << "Session resumed";
    capture_.resume();
}

void DesktopSessionAgent::stop()
{
    // The owner calls this off the main thread. Clearing the delegate keeps a later end of the
    // pipe from reaching an owner that has let go.
    delegate_.store(nullptr);
    main_task_runner_->postTask([self = shared_from_this()]() { self->stopOnMainThread(); });
}

void DesktopSessionAgent::stopOnMainThread()
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    // Without a start there is nothing to undo, as when the pipe could not be opened; the screen
    // is then not locked either.
    if (!started_ || stopped_)
        return;
    stopped_ = true;

    setWayOutStep("stopping the capture, the input and the viewers' cursors");
    capture_.stop();
    cursor_.stop();
    input_.stop();
    audio_.stop();
    // Destroyed on the thread that made it, as a window requires.
    message_window_.reset();

    if (lock_at_disconnect_)
    {
        LOG(INFO) << "Enabled locking of user session when disconnected";
        // Locking waits until the parts have stopped, and happens once, since stopped_ bars a
        // second run.
        base::PowerController::lock();
        lock_at_disconnect_ = false;
    }

    LOG(INFO) << "Session successfully stopped";
}

void DesktopSessionAgent::onDragEvent(const proto::DragEvent& event)
{
    // send() calls the lambda before it returns, so capturing the event by reference is enough.
    sender_.send([&event](proto::internal::DesktopToService* message) {
        *message->mutable_drag_event() = event;
    });
}

std::chrono::milliseconds DesktopSessionAgent::captureIntervalForTesting() const
{
    return capture_.interval();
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
            // Answering 1 consents to the end of the session; true tells the window that the
            // message was handled.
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
    // The monitor may report from another thread; the report is then posted again to the main
    // thread, where input_ lives.
    if (!main_task_runner_->belongsToCurrentThread())
    {
        main_task_runner_->postTask(
            [self = shared_from_this(), active]() { self->onLocalInputChanged(active); });
        return;
    }

    input_.onLocalInputChanged(active);
}

void DesktopSessionAgent::onScreenListChanged(const ScreenCapturer::ScreenList& list,
                                              ScreenCapturer::ScreenId screen_id)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    capture_.onScreenListChanged(list, screen_id);
}

void DesktopSessionAgent::onScreenCaptured(const base::Frame* frame,
                                           const base::MouseCursor* cursor)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    capture_.onScreenCaptured(frame, cursor);
}

void DesktopSessionAgent::onSharingStopped()
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    // The person at the computer ended the sharing: the service ends the viewers, and the pause
    // that follows releases the input's session too; a later viewer starts a new sharing.
    LOG(INFO) << "The sharing was stopped at the desktop; telling the service";
    // Stays set until resume(); input messages already queued are dropped meanwhile.
    sharing_stopped_ = true;
    input_.releaseDesktop();
    sender_.send([](proto::internal::DesktopToService* message) {
        message->mutable_sharing_stopped()->set_reason(kSharingStoppedReason);
    });
}

void DesktopSessionAgent::onPictureArrived()
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    capture_.onPictureArrived();
}

void DesktopSessionAgent::onCursorPositionChanged(const base::Point& position)
{
    DCHECK(main_task_runner_->belongsToCurrentThread());
    cursor_.onCursorPositionChanged(position);
}

void DesktopSessionAgent::onSharedMemoryCreate(int id)
{
    // No thread check: the reports come from the capture thread too, and sender_ takes calls from
    // any thread.
    LOG(INFO) << "Shared memory created: " << id;
    sender_.send([id](proto::internal::DesktopToService* message) {
        message->mutable_shared_buffer()->set_type(proto::internal::SharedBuffer::CREATE);
        message->mutable_shared_buffer()->set_shared_buffer_id(id);
    });
}

void DesktopSessionAgent::onSharedMemoryDestroy(int id)
{
    LOG(INFO) << "Shared memory destroyed: " << id;
    sender_.send([id](proto::internal::DesktopToService* message) {
        message->mutable_shared_buffer()->set_type(proto::internal::SharedBuffer::RELEASE);
        message->mutable_shared_buffer()->set_shared_buffer_id(id);
    });
}

} // namespace host
