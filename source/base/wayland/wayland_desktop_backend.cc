#include "base/wayland/wayland_desktop_backend.h"

#include "base/desktop/joined_frame_source.h"
#include "base/logging.h"
#include "base/wayland/compositor_interfaces.h"
#include "base/wayland/display_config_monitors.h"
#include "base/wayland/compositor_clipboard.h"
#include "base/wayland/remote_desktop_session.h"
#include "base/wayland/screen_cast_frame_source.h"
#include "base/wayland/session_input_injection.h"

namespace base::wayland {

namespace {

// The pictures of a screen cast (one monitor's stream, or every monitor's joined) together with
// the remote-desktop session that announced it: the session's connection belongs to the capture
// thread, and the compositor removes the streams when the session goes, so both live and die
// together there.
class SessionFrameSource final : public FrameSource
{
public:
    SessionFrameSource(std::unique_ptr<RemoteDesktopSession> session,
                       std::unique_ptr<FrameSource> source)
        : session_(std::move(session)), source_(std::move(source))
    {}
    // The consumer goes before the session that feeds it.
    ~SessionFrameSource() override { source_.reset(); }

    Rect rect() override { return source_->rect(); }
    bool reportsChanges() const override { return false; }
    Result captureFrame(Frame* frame) override
    {
        if (!session_->dispatch())
        {
            if (!closed_logged_)
            {
                closed_logged_ = true;
                LOG(WARNING) << "The compositor closed the screen cast's session: "
                             << session_->closeReason();
            }
            return Result::PERMANENT_ERROR;
        }
        return source_->captureFrame(frame);
    }
    const MouseCursor* cursorShape() override { return source_->cursorShape(); }
    std::optional<Point> cursorPosition() override { return source_->cursorPosition(); }

private:
    std::unique_ptr<RemoteDesktopSession> session_;
    std::unique_ptr<FrameSource> source_;
    bool closed_logged_ = false;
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
    DesktopBackend::registerFactory(DesktopKind::WAYLAND, &WaylandDesktopBackend::create);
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
    for (const RemoteDesktopSession::Stream& stream : session->streams())
    {
        std::unique_ptr<ScreenCastFrameSource> part = ScreenCastFrameSource::create(stream);
        if (!part)
            return nullptr;
        parts.push_back(std::move(part));
    }
    std::unique_ptr<FrameSource> source =
        parts.size() == 1 ? std::move(parts.front())
                          : std::make_unique<JoinedFrameSource>(std::move(parts));
    return std::make_unique<SessionFrameSource>(std::move(session), std::move(source));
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
        default:
            return "the compositor refused it";
    }
}

} // namespace base::wayland
