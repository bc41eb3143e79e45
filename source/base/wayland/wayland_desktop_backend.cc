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
#include <optional>

namespace base::wayland {

namespace {

// How long the check of PipeWire waits for the daemon's answer after the compositor closed a
// screen cast's session.
constexpr std::chrono::milliseconds kPipeWireAnswerTimeout{2000};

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
    SessionFrameSource(std::string bus_address, std::unique_ptr<RemoteDesktopSession> session,
                       std::vector<const ScreenCastFrameSource*> parts,
                       std::unique_ptr<FrameSource> source)
        : bus_address_(std::move(bus_address)),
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
            end_ = stoppedAtDesktop() ? Result::STOPPED : Result::PERMANENT_ERROR;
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
    // Whether the closed session was the person's stop: closed by the compositor, which still
    // serves, with PipeWire's daemon of the streams still there and every recorded monitor too.
    bool stoppedAtDesktop() const
    {
        if (!session_->closedByCompositor())
            return false;
        const std::optional<std::vector<std::string>> missing =
            missingCompositorServices(bus_address_);
        if (!missing || !missing->empty())
            return false;
        for (const ScreenCastFrameSource* part : parts_)
        {
            if (!part->stream().serverAnswers(kPipeWireAnswerTimeout))
                return false;
        }
        std::unique_ptr<DisplayConfigMonitors> layout = DisplayConfigMonitors::create(bus_address_);
        std::optional<std::vector<DesktopMonitor>> monitors =
            layout ? layout->monitors() : std::nullopt;
        if (!monitors)
            return false;
        for (const RemoteDesktopSession::Stream& stream : session_->streams())
        {
            const bool present = std::any_of(
                monitors->begin(), monitors->end(),
                [&](const DesktopMonitor& monitor) { return monitor.name == stream.connector; });
            if (!present)
                return false;
        }
        return true;
    }

    const std::string bus_address_;
    std::unique_ptr<RemoteDesktopSession> session_;
    // The monitors' own sources inside |source_|.
    std::vector<const ScreenCastFrameSource*> parts_;
    std::unique_ptr<FrameSource> source_;
    // How the session ended, once it did.
    std::optional<Result> end_;
};

} // namespace

WaylandDesktopBackend::WaylandDesktopBackend(std::string bus_address)
    : bus_address_(std::move(bus_address))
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

std::unique_ptr<FrameSource> WaylandDesktopBackend::createFrameSource(int64_t monitor_id)
{
    if (!refusal_.empty())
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
    return std::make_unique<SessionFrameSource>(bus_address_, std::move(session),
                                                std::move(streams), std::move(source));
}

std::unique_ptr<InputInjection> WaylandDesktopBackend::createInputInjection()
{
    if (!refusal_.empty())
        return nullptr;
    RemoteDesktopSession::Options options;
    options.bus_address = bus_address_;
    RemoteDesktopSession::Error error = RemoteDesktopSession::Error::kNone;
    return SessionInputInjection::create(RemoteDesktopSession::start(options, &error));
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
