/*
 * Gives out the X11 implementation of each desktop facility, built on the one display name kept by
 * the backend. DesktopBackend::createBuiltIn() picks this backend for the X11 kind, and the create
 * methods then pass the name on to the facility's own class. A null result from such a class goes
 * to the caller unchanged. The objects returned belong to the caller and are not tracked here.
 */
#include "base/desktop/x11/x11_desktop_backend.h"

#include "base/desktop/x11/x11_desktop_appearance.h"
#include "base/desktop/x11/x11_display_modes.h"
#include "base/desktop/x11/x11_frame_source.h"
#include "base/desktop/x11/x11_input_injection.h"
#include "base/desktop/x11/x11_local_input_blocker.h"
#include "base/desktop/x11/x11_local_input_watch.h"
#include "base/desktop/x11/x11_monitor_layout.h"
#include "base/desktop/x11/x11_remote_cursor_overlay.h"
#include "base/desktop/x11/x11_session_clipboard.h"

namespace base::x11 {

X11DesktopBackend::X11DesktopBackend(std::string display_name)
    : display_name_(std::move(display_name))
{
    // The display the stand-ins of the Windows capture interfaces read.
    setFrameReading(FrameReading::AS_WINDOWS_DISPLAY);
}

// static
std::shared_ptr<DesktopBackend> X11DesktopBackend::create(const DesktopSessionVariables& variables)
{
    return std::make_shared<X11DesktopBackend>(variables.display);
}

} // namespace base::x11

namespace base {

// static
std::shared_ptr<DesktopBackend> DesktopBackend::createBuiltIn(
    DesktopKind kind, const DesktopSessionVariables& variables)
{
    // Other kinds have no built-in backend here, so the caller must be ready for null.
    if (kind == DesktopKind::X11)
        return x11::X11DesktopBackend::create(variables);
    return nullptr;
}

} // namespace base

namespace base::x11 {

std::unique_ptr<FrameSource> X11DesktopBackend::createFrameSource(int64_t monitor_id)
{
    // The layout serves only to turn the id into a rectangle and is released on return. The source
    // gets that fixed area, not the monitor's id.
    std::unique_ptr<X11MonitorLayout> layout = X11MonitorLayout::create(display_name_);
    if (!layout)
        return nullptr;
    Rect area;
    if (monitor_id == kWholeDesktop)
    {
        area = layout->desktopRect();
    }
    else
    {
        std::optional<std::vector<DesktopMonitor>> monitors = layout->monitors();
        // The id is an index into the present list: with two monitors 0 and 1 are valid, and 2
        // gives null. The sign is checked before the cast to size_t, which would turn -1 into a
        // huge index.
        if (!monitors || monitor_id < 0 || monitor_id >= static_cast<int64_t>(monitors->size()))
            return nullptr;
        area = (*monitors)[static_cast<size_t>(monitor_id)].rect;
    }
    return X11FrameSource::create(display_name_, area);
}

std::unique_ptr<InputInjection> X11DesktopBackend::createInputInjection()
{
    return X11InputInjection::create(display_name_);
}

std::unique_ptr<LocalInputBlocker> X11DesktopBackend::createLocalInputBlocker()
{
    return X11LocalInputBlocker::create(display_name_);
}

std::unique_ptr<MonitorLayout> X11DesktopBackend::createMonitorLayout()
{
    return X11MonitorLayout::create(display_name_);
}

std::unique_ptr<DisplayModes> X11DesktopBackend::createDisplayModes()
{
    return X11DisplayModes::create(display_name_);
}

std::unique_ptr<LocalInputWatch> X11DesktopBackend::createLocalInputWatch(
    LocalInputWatch::Listener* listener, std::shared_ptr<TaskRunner> task_runner)
{
    return X11LocalInputWatch::create(display_name_, listener, std::move(task_runner));
}

std::unique_ptr<RemoteCursorOverlay> X11DesktopBackend::createRemoteCursorOverlay()
{
    // Built directly instead of through a factory, so this method does not return null when the
    // display cannot be opened.
    return std::make_unique<X11RemoteCursorOverlay>(display_name_);
}

std::unique_ptr<SessionClipboard> X11DesktopBackend::createClipboard(
    SessionClipboard::Delegate* delegate, std::shared_ptr<TaskRunner> task_runner)
{
    return X11SessionClipboard::create(display_name_, delegate, std::move(task_runner));
}

std::unique_ptr<DesktopAppearance> X11DesktopBackend::createDesktopAppearance()
{
    return X11DesktopAppearance::create(display_name_);
}

bool X11DesktopBackend::supports(DesktopFacility /* facility */) const
{
    // The answer is about the kind of desktop, not this display: a create method may still return
    // null.
    return true;
}

} // namespace base::x11
