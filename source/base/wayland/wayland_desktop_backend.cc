#include "base/wayland/wayland_desktop_backend.h"

#include "base/desktop/joined_frame_source.h"
#include "base/logging.h"
#include "base/wayland/compositor_interfaces.h"
#include "base/wayland/display_config_monitors.h"
#include "base/wayland/compositor_clipboard.h"
#include "base/wayland/remote_desktop_session.h"
#include "base/wayland/screen_cast_frame_source.h"
#include "base/wayland/session_input_injection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace base::wayland {

// What the backend knows of the person at the computer stopping the sharing, shared with the
// facilities it made, which find a closed session on their own threads. The capture's verdict
// decides: it alone can ask PipeWire about its streams. Until a new sharing begins (clear()),
// a stop holds every facility back.
class SharingStopRecord
{
public:
    enum class Verdict
    {
        NONE,
        STOPPED,
        NOT_STOPPED
    };

    // The capture found its session closed, and whether by the person's stop.
    void record(bool stopped)
    {
        {
            std::lock_guard lock(lock_);
            verdict_ = stopped ? Verdict::STOPPED : Verdict::NOT_STOPPED;
            at_ = std::chrono::steady_clock::now();
            said_ = false;
        }
        changed_.notify_all();
    }

    // A new sharing begins. Answers whether a stop was held.
    bool clear()
    {
        std::lock_guard lock(lock_);
        const bool was_stopped = verdict_ == Verdict::STOPPED;
        verdict_ = Verdict::NONE;
        said_ = false;
        return was_stopped;
    }

    // Whether a stop holds now; |*first| tells whether this is the first question since it began.
    bool stopped(bool* first)
    {
        std::lock_guard lock(lock_);
        if (verdict_ != Verdict::STOPPED)
            return false;
        *first = !said_;
        said_ = true;
        return true;
    }

    // The capture's verdict given at |since| or later, waited for up to |timeout|; NONE when it
    // did not come.
    Verdict verdictSince(std::chrono::steady_clock::time_point since,
                         std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, timeout, [&] { return verdict_ != Verdict::NONE && at_ >= since; });
        return verdict_ != Verdict::NONE && at_ >= since ? verdict_ : Verdict::NONE;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    Verdict verdict_ = Verdict::NONE;
    std::chrono::steady_clock::time_point at_;
    bool said_ = false;
};

namespace {

// How long the check of PipeWire waits for the daemon's answer after the compositor closed a
// screen cast's session.
constexpr std::chrono::milliseconds kPipeWireAnswerTimeout{2000};

// Whether |session|, which the compositor closed, was closed by the person at the computer
// stopping the sharing with the desktop's own control (GNOME Shell's indicator): closed by the
// compositor, which still serves, with PipeWire's daemon of |streams| still there (none to ask
// for a session that reads no pictures) and every monitor the session recorded too. Any other
// end (the compositor or PipeWire went away, a monitor did) is not the person's word.
bool stoppedAtDesktop(const std::string& bus_address, const RemoteDesktopSession& session,
                      const std::vector<const ScreenCastFrameSource*>& streams)
{
    if (!session.closedByCompositor())
        return false;
    const std::optional<std::vector<std::string>> missing = missingCompositorServices(bus_address);
    if (!missing || !missing->empty())
        return false;
    for (const ScreenCastFrameSource* part : streams)
    {
        if (!part->stream().serverAnswers(kPipeWireAnswerTimeout))
            return false;
    }
    std::unique_ptr<DisplayConfigMonitors> layout = DisplayConfigMonitors::create(bus_address);
    std::optional<std::vector<DesktopMonitor>> monitors =
        layout ? layout->monitors() : std::nullopt;
    if (!monitors)
        return false;
    for (const RemoteDesktopSession::Stream& stream : session.streams())
    {
        const bool present = std::any_of(
            monitors->begin(), monitors->end(),
            [&](const DesktopMonitor& monitor) { return monitor.name == stream.connector; });
        if (!present)
            return false;
    }
    return true;
}

// The pictures of a screen cast (one monitor's stream, or every monitor's joined) together with
// the remote-desktop session that announced it: the session's connection belongs to the capture
// thread, and the compositor removes the streams when the session goes, so both live and die
// together there.
//
// A session the compositor closed while it, PipeWire and every recorded monitor stay is the
// person at the computer stopping the sharing with the desktop's own control (GNOME Shell's
// indicator): the source answers STOPPED, and the caller makes no new session. Any other end
// (the compositor or PipeWire went away, a monitor did) answers PERMANENT_ERROR, and a new session
// follows the desktop as it is now.
class SessionFrameSource final : public FrameSource
{
public:
    SessionFrameSource(std::string bus_address, std::shared_ptr<SharingStopRecord> stop_record,
                       std::unique_ptr<RemoteDesktopSession> session,
                       std::vector<const ScreenCastFrameSource*> parts,
                       std::unique_ptr<FrameSource> source)
        : bus_address_(std::move(bus_address)),
          stop_record_(std::move(stop_record)),
          session_(std::move(session)),
          parts_(std::move(parts)),
          source_(std::move(source))
    {}
    // The consumer goes before the session that feeds it.
    ~SessionFrameSource() override
    {
        parts_.clear();
        source_.reset();
    }

    Rect rect() override { return source_->rect(); }
    bool reportsChanges() const override { return false; }
    Result captureFrame(Frame* frame) override
    {
        if (end_)
            return *end_;
        if (!session_->dispatch())
        {
            end_ = stoppedAtDesktop(bus_address_, *session_, parts_) ? Result::STOPPED
                                                                     : Result::PERMANENT_ERROR;
            // The capture's word holds for the input too: after the person's stop neither starts
            // a session again until a new sharing; after any other end both follow the desktop
            // as it is now.
            stop_record_->record(*end_ == Result::STOPPED);
            if (*end_ == Result::STOPPED)
            {
                LOG(INFO) << "The sharing was stopped at the desktop (" << session_->closeReason()
                          << ")";
            }
            else
            {
                LOG(WARNING) << "The compositor closed the screen cast's session: "
                             << session_->closeReason();
            }
            return *end_;
        }
        return source_->captureFrame(frame);
    }
    const Region* damage() const override { return source_->damage(); }
    const MouseCursor* cursorShape() override { return source_->cursorShape(); }
    std::optional<Point> cursorPosition() override { return source_->cursorPosition(); }
    void watchPictures(std::function<void()> on_picture) override
    {
        source_->watchPictures(std::move(on_picture));
    }

private:
    const std::string bus_address_;
    const std::shared_ptr<SharingStopRecord> stop_record_;
    std::unique_ptr<RemoteDesktopSession> session_;
    // The monitors' own sources inside |source_|.
    std::vector<const ScreenCastFrameSource*> parts_;
    std::unique_ptr<FrameSource> source_;
    // How the session ended, once it did.
    std::optional<Result> end_;
};

// Input through a remote-desktop session that, when a call fails on a session the compositor
// closed, asks whether the person at the computer stopped the sharing, as the capture does: the
// input often meets the closed session first (a viewer's pointer button in flight), and a new
// input session would start a new sharing against the person's word. When its own answer is
// yes, it waits for the capture's verdict, which alone can tell a stop from PipeWire's restart,
// before the caller may ask for a new session.
class WatchedInputInjection final : public InputInjection
{
public:
    WatchedInputInjection(std::string bus_address, std::shared_ptr<SharingStopRecord> stop_record,
                          std::unique_ptr<SessionInputInjection> injection)
        : bus_address_(std::move(bus_address)),
          stop_record_(std::move(stop_record)),
          injection_(std::move(injection))
    {}

    bool movePointer(const Point& position) override
    {
        return checked(injection_->movePointer(position));
    }
    bool pressButton(Button button, bool down) override
    {
        return checked(injection_->pressButton(button, down));
    }
    bool scroll(int32_t vertical_steps, int32_t horizontal_steps) override
    {
        return checked(injection_->scroll(vertical_steps, horizontal_steps));
    }
    bool pressKey(uint32_t evdev_code, bool down) override
    {
        return checked(injection_->pressKey(evdev_code, down));
    }
    std::optional<LockKeys> lockKeys() override { return injection_->lockKeys(); }
    bool keepDisplayAwake() override { return checked(injection_->keepDisplayAwake()); }
    bool flush() override { return checked(injection_->flush()); }

private:
    bool checked(bool done)
    {
        if (done || asked_)
            return done;
        RemoteDesktopSession* session = injection_->session();
        // A refused call comes before the session's Closed signal is read: it is read first.
        session->dispatch();
        if (!session->closed())
            return done;
        asked_ = true;
        if (!stoppedAtDesktop(bus_address_, *session, {}))
            return done;
        // The capture meets the same closure within a capture interval or two.
        const auto since = std::chrono::steady_clock::now() - kVerdictAge;
        if (stop_record_->verdictSince(since, kVerdictWait) == SharingStopRecord::Verdict::STOPPED)
        {
            LOG(INFO) << "The desktop's input met a session closed at the desktop ("
                      << session->closeReason() << "): no new session until a new sharing";
        }
        return done;
    }

    // How long the input waits for the capture's verdict on the closure it met, and how old a
    // verdict may be to be about the same closure (the capture may have met it first).
    static constexpr std::chrono::milliseconds kVerdictWait{2000};
    static constexpr std::chrono::seconds kVerdictAge{5};

    const std::string bus_address_;
    const std::shared_ptr<SharingStopRecord> stop_record_;
    std::unique_ptr<SessionInputInjection> injection_;
    bool asked_ = false;
};

} // namespace

WaylandDesktopBackend::WaylandDesktopBackend(std::string bus_address)
    : bus_address_(std::move(bus_address)), stop_record_(std::make_shared<SharingStopRecord>())
{
    const std::optional<std::vector<std::string>> missing = missingCompositorServices(bus_address_);
    if (!missing)
    {
        refusal_ = "the session bus cannot be reached to find GNOME's compositor";
    }
    else if (!missing->empty())
    {
        refusal_ = refusalLine(*missing);
    }
    if (!refusal_.empty())
        LOG(ERROR) << refusal_;
}

// static
std::shared_ptr<DesktopBackend> WaylandDesktopBackend::create(
    const DesktopSessionVariables& /* variables */)
{
    // The compositor is reached through the session bus, which the process's environment names.
    return std::make_shared<WaylandDesktopBackend>(std::string());
}

// static
void WaylandDesktopBackend::registerForProcess()
{
    DesktopBackend::registerBackend(
        {kRegistrationName, DesktopKind::WAYLAND, {"GNOME"}, true, &WaylandDesktopBackend::create});
}

bool WaylandDesktopBackend::heldBackByStop(const char* facility) const
{
    bool first = false;
    if (!stop_record_->stopped(&first))
        return false;
    // Said once a stop: the input asks at every event of the viewer.
    if (first)
    {
        LOG(INFO) << "No new session for the " << facility
                  << ": the sharing was stopped at the desktop, and no new one has begun";
    }
    return true;
}

void WaylandDesktopBackend::resumeSharing()
{
    if (stop_record_->clear())
        LOG(INFO) << "A new sharing begins: the compositor's sessions may be made again";
}

std::unique_ptr<FrameSource> WaylandDesktopBackend::createFrameSource(int64_t monitor_id)
{
    if (!refusal_.empty() || heldBackByStop("pictures"))
        return nullptr;
    RemoteDesktopSession::Options options;
    options.bus_address = bus_address_;
    if (monitor_id != kWholeDesktop)
    {
        std::unique_ptr<DisplayConfigMonitors> layout = DisplayConfigMonitors::create(bus_address_);
        std::optional<std::vector<DesktopMonitor>> monitors =
            layout ? layout->monitors() : std::nullopt;
        if (!monitors)
            return nullptr;
        for (const DesktopMonitor& monitor : *monitors)
        {
            if (monitor.id == monitor_id)
                options.connectors.push_back(monitor.name);
        }
        if (options.connectors.empty())
            return nullptr;
    }

    RemoteDesktopSession::Error error = RemoteDesktopSession::Error::kNone;
    std::unique_ptr<RemoteDesktopSession> session = RemoteDesktopSession::start(options, &error);
    if (!session || session->streams().empty())
        return nullptr;
    // A stream per monitor: the whole desktop of several monitors is their pictures joined.
    std::vector<std::unique_ptr<FrameSource>> parts;
    std::vector<const ScreenCastFrameSource*> streams;
    for (const RemoteDesktopSession::Stream& stream : session->streams())
    {
        std::unique_ptr<ScreenCastFrameSource> part = ScreenCastFrameSource::create(stream);
        if (!part)
            return nullptr;
        streams.push_back(part.get());
        parts.push_back(std::move(part));
    }
    std::unique_ptr<FrameSource> source =
        parts.size() == 1 ? std::move(parts.front())
                          : std::make_unique<JoinedFrameSource>(std::move(parts));
    return std::make_unique<SessionFrameSource>(bus_address_, stop_record_, std::move(session),
                                                std::move(streams), std::move(source));
}

std::unique_ptr<InputInjection> WaylandDesktopBackend::createInputInjection()
{
    if (!refusal_.empty() || heldBackByStop("input"))
        return nullptr;
    RemoteDesktopSession::Options options;
    options.bus_address = bus_address_;
    RemoteDesktopSession::Error error = RemoteDesktopSession::Error::kNone;
    std::unique_ptr<SessionInputInjection> injection =
        SessionInputInjection::create(RemoteDesktopSession::start(options, &error));
    if (!injection)
        return nullptr;
    return std::make_unique<WatchedInputInjection>(bus_address_, stop_record_,
                                                   std::move(injection));
}

std::unique_ptr<LocalInputBlocker> WaylandDesktopBackend::createLocalInputBlocker()
{
    return nullptr;
}

std::unique_ptr<MonitorLayout> WaylandDesktopBackend::createMonitorLayout()
{
    if (!refusal_.empty())
        return nullptr;
    return DisplayConfigMonitors::create(bus_address_);
}

std::unique_ptr<DisplayModes> WaylandDesktopBackend::createDisplayModes()
{
    return nullptr;
}

std::unique_ptr<LocalInputWatch> WaylandDesktopBackend::createLocalInputWatch(
    LocalInputWatch::Listener* /* listener */, std::shared_ptr<TaskRunner> /* task_runner */)
{
    return nullptr;
}

std::unique_ptr<RemoteCursorOverlay> WaylandDesktopBackend::createRemoteCursorOverlay()
{
    return nullptr;
}

std::unique_ptr<SessionClipboard> WaylandDesktopBackend::createClipboard(
    SessionClipboard::Delegate* delegate, std::shared_ptr<TaskRunner> task_runner)
{
    if (!refusal_.empty())
        return nullptr;
    RemoteDesktopSession::Options options;
    options.bus_address = bus_address_;
    return CompositorClipboard::create(
        [options]() {
            RemoteDesktopSession::Error error = RemoteDesktopSession::Error::kNone;
            return RemoteDesktopSession::start(options, &error);
        },
        delegate, std::move(task_runner));
}

bool WaylandDesktopBackend::supports(DesktopFacility facility) const
{
    if (!refusal_.empty())
        return false;
    switch (facility)
    {
        case DesktopFacility::FRAMES:
        case DesktopFacility::INPUT_INJECTION:
        case DesktopFacility::MONITORS:
        case DesktopFacility::CLIPBOARD:
            return true;
        case DesktopFacility::LOCAL_INPUT_BLOCKING:
        case DesktopFacility::DISPLAY_MODES:
        case DesktopFacility::LOCAL_INPUT_WATCH:
        case DesktopFacility::REMOTE_CURSOR_OVERLAY:
        case DesktopFacility::APPEARANCE:
            return false;
    }
    return false;
}

std::string WaylandDesktopBackend::unsupportedReason(DesktopFacility facility) const
{
    if (!refusal_.empty())
        return refusal_;
    switch (facility)
    {
        case DesktopFacility::LOCAL_INPUT_BLOCKING:
            return "the compositor lets no client hold back its own keyboard and pointer";
        case DesktopFacility::DISPLAY_MODES:
            return "the compositor changes monitor modes only through its own settings";
        case DesktopFacility::LOCAL_INPUT_WATCH:
            return "a Wayland client sees no input but its own windows'";
        case DesktopFacility::REMOTE_CURSOR_OVERLAY:
            return "a Wayland client cannot place a window over the others";
        case DesktopFacility::APPEARANCE:
            return "GNOME keeps its appearance in its own settings store";
        default:
            return "the compositor refused it";
    }
}

} // namespace base::wayland
