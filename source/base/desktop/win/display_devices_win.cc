#include "base/desktop/win/display_devices_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/mirror_driver_win.h"
#include "base/desktop/win/thread_display_win.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/x11/monitors.h"
#include "base/x11/resources.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base::win {

namespace {

constexpr wchar_t kDeviceKeyPrefix[] = L"XRandR\\";
constexpr wchar_t kDeviceString[] = L"XRandR monitor";
constexpr uint32_t kModeFields = DM_POSITION | DM_DISPLAYORIENTATION | DM_BITSPERPEL |
                                 DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS |
                                 DM_DISPLAYFREQUENCY;
constexpr int32_t kOk = 0;
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);
constexpr double kMillimetresPerInch = 25.4;
constexpr double kDefaultDpi = 96;

struct ResourcesDeleter
{
    void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
struct OutputInfoDeleter
{
    void operator()(XRROutputInfo* info) const { XRRFreeOutputInfo(info); }
};
struct CrtcInfoDeleter
{
    void operator()(XRRCrtcInfo* info) const { XRRFreeCrtcInfo(info); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesDeleter>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputInfoDeleter>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcInfoDeleter>;

// What an output showed before this process first changed its mode.
struct SavedMode
{
    RRMode mode = None;
    Point position;
    Rotation rotation = RR_Rotate_0;
    Size screen;
};

std::mutex g_saved_lock;
// By display name and output.
std::map<std::pair<std::string, x11::XId>, SavedMode>& savedModes()
{
    static std::map<std::pair<std::string, x11::XId>, SavedMode> instance;
    return instance;
}

std::shared_ptr<x11::Connection> threadConnection()
{
    std::shared_ptr<x11::Connection> connection = ThreadDisplayWin::current()->connection();
    if (!connection)
        setSystemError(ENXIO);
    return connection;
}

std::optional<x11::Monitor> findMonitor(x11::Connection* connection, std::wstring_view name)
{
    for (x11::Monitor& monitor : x11::queryMonitors(connection))
    {
        if (wideFromUtf8(monitor.name) == name)
            return std::move(monitor);
    }
    return std::nullopt;
}

// Bits per pixel of the screen's default depth.
uint32_t bitsPerPixel(x11::Connection* connection)
{
    ::Display* display = connection->display();
    const int depth = DefaultDepth(display, connection->screenNumber());
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    uint32_t bits = static_cast<uint32_t>(depth);
    for (int i = 0; i < count; ++i)
    {
        if (formats[i].depth == depth)
            bits = static_cast<uint32_t>(formats[i].bits_per_pixel);
    }
    if (formats)
        XFree(formats);
    return bits;
}

uint32_t orientationOf(Rotation rotation)
{
    switch (rotation & (RR_Rotate_0 | RR_Rotate_90 | RR_Rotate_180 | RR_Rotate_270))
    {
        case RR_Rotate_90:
            return DMDO_90;
        case RR_Rotate_180:
            return DMDO_180;
        case RR_Rotate_270:
            return DMDO_270;
        default:
            return DMDO_DEFAULT;
    }
}

bool isSideways(Rotation rotation)
{
    return rotation & (RR_Rotate_90 | RR_Rotate_270);
}

const XRRModeInfo* findMode(const XRRScreenResources& resources, RRMode id)
{
    for (int i = 0; i < resources.nmode; ++i)
    {
        if (resources.modes[i].id == id)
            return &resources.modes[i];
    }
    return nullptr;
}

// The refresh rate in hertz, 0 when the mode has no timings.
uint32_t refreshOf(const XRRModeInfo& mode)
{
    const double total = static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal);
    if (total <= 0)
        return 0;
    return static_cast<uint32_t>(std::lround(static_cast<double>(mode.dotClock) / total));
}

// The size a mode gives on the screen in |rotation|.
Size sizeOf(const XRRModeInfo& mode, Rotation rotation)
{
    const int32_t width = static_cast<int32_t>(mode.width);
    const int32_t height = static_cast<int32_t>(mode.height);
    return isSideways(rotation) ? Size(height, width) : Size(width, height);
}

// The output that shows |monitor|, its CRTC's state and the screen's resources.
struct OutputState
{
    Resources resources;
    x11::XId output = None;
    OutputInfo output_info;
    CrtcInfo crtc_info;
};

std::optional<OutputState> outputState(x11::Connection* connection, const x11::Monitor& monitor)
{
    if (monitor.outputs.empty() || !connection->randr().present)
        return std::nullopt;
    ::Display* display = connection->display();
    OutputState state;
    state.resources.reset(XRRGetScreenResourcesCurrent(display, connection->rootWindow()));
    if (!state.resources)
        return std::nullopt;
    state.output = monitor.outputs.front();
    state.output_info.reset(XRRGetOutputInfo(display, state.resources.get(), state.output));
    if (!state.output_info)
        return std::nullopt;
    if (state.output_info->crtc != None)
    {
        state.crtc_info.reset(
            XRRGetCrtcInfo(display, state.resources.get(), state.output_info->crtc));
    }
    connection->takeError();
    return state;
}

DevModeWin currentMode(x11::Connection* connection, const x11::Monitor& monitor,
                       std::wstring_view device_name)
{
    DevModeWin mode;
    mode.device_name = std::wstring(device_name.substr(0, DevModeWin::kDeviceNameLength));
    mode.fields = kModeFields;
    mode.position = monitor.rect.topLeft();
    mode.pels_width = static_cast<uint32_t>(monitor.rect.width());
    mode.pels_height = static_cast<uint32_t>(monitor.rect.height());
    mode.bits_per_pel = bitsPerPixel(connection);
    if (std::optional<OutputState> state = outputState(connection, monitor);
        state && state->crtc_info)
    {
        mode.display_orientation = orientationOf(state->crtc_info->rotation);
        if (const XRRModeInfo* info = findMode(*state->resources, state->crtc_info->mode))
            mode.display_frequency = refreshOf(*info);
    }
    return mode;
}

bool indexedMode(x11::Connection* connection, const x11::Monitor& monitor,
                 std::wstring_view device_name, uint32_t index, DevModeWin* mode)
{
    std::optional<OutputState> state = outputState(connection, monitor);
    if (!state || index >= static_cast<uint32_t>(state->output_info->nmode))
        return false;
    const XRRModeInfo* info = findMode(*state->resources, state->output_info->modes[index]);
    if (!info)
        return false;
    const Rotation rotation = state->crtc_info ? state->crtc_info->rotation : RR_Rotate_0;
    const Size size = sizeOf(*info, rotation);
    *mode = DevModeWin();
    mode->device_name = std::wstring(device_name.substr(0, DevModeWin::kDeviceNameLength));
    mode->fields = kModeFields;
    mode->position = monitor.rect.topLeft();
    mode->display_orientation = orientationOf(rotation);
    mode->bits_per_pel = bitsPerPixel(connection);
    mode->pels_width = static_cast<uint32_t>(size.width());
    mode->pels_height = static_cast<uint32_t>(size.height());
    mode->display_frequency = refreshOf(*info);
    return true;
}

// The screen size in millimetres for |pixels| at the screen's present density.
int millimetres(int32_t pixels, int current_pixels, int current_mm)
{
    if (current_pixels > 0 && current_mm > 0)
        return std::max(1, static_cast<int>(std::lround(static_cast<double>(pixels) * current_mm /
                                                        current_pixels)));
    return std::max(1, static_cast<int>(std::lround(pixels * kMillimetresPerInch / kDefaultDpi)));
}

// Sets |state|'s CRTC to |mode| at |position| and the screen to the size that holds every CRTC
// (at least |min_screen|). Grows the screen before the CRTC and shrinks it after, so that every
// CRTC always fits.
int32_t setCrtc(x11::Connection* connection, const OutputState& state, RRMode mode,
                const Point& position, Rotation rotation, const Size& min_screen)
{
    ::Display* display = connection->display();
    const XRRModeInfo* info = findMode(*state.resources, mode);
    if (!info || !state.crtc_info)
        return DISP_CHANGE_BADMODE;
    const RRCrtc crtc = state.output_info->crtc;

    Rect bounds = Rect::makeSize(min_screen);
    bounds.unionWith(Rect::makeXYWH(position.x(), position.y(), sizeOf(*info, rotation).width(),
                                    sizeOf(*info, rotation).height()));
    for (int i = 0; i < state.resources->ncrtc; ++i)
    {
        if (state.resources->crtcs[i] == crtc)
            continue;
        CrtcInfo other(XRRGetCrtcInfo(display, state.resources.get(), state.resources->crtcs[i]));
        if (other && other->mode != None)
        {
            bounds.unionWith(Rect::makeXYWH(other->x, other->y, static_cast<int32_t>(other->width),
                                            static_cast<int32_t>(other->height)));
        }
    }
    const Size target(bounds.right(), bounds.bottom());

    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
    if (!XRRGetScreenSizeRange(display, connection->rootWindow(), &min_width, &min_height,
                               &max_width, &max_height) ||
        target.width() > max_width || target.height() > max_height)
    {
        connection->takeError();
        return DISP_CHANGE_FAILED;
    }

    const int screen = connection->screenNumber();
    // Read afresh: the screen may have changed since Xlib last heard of it. The thread's events
    // (this connection's) bring Xlib's physical size up to date on the way.
    const Size current = ThreadDisplayWin::current()->rootRect().size();
    const int current_width_mm = DisplayWidthMM(display, screen);
    const int current_height_mm = DisplayHeightMM(display, screen);
    auto setScreenSize = [&](const Size& size) {
        XRRSetScreenSize(display, connection->rootWindow(), size.width(), size.height(),
                         millimetres(size.width(), current.width(), current_width_mm),
                         millimetres(size.height(), current.height(), current_height_mm));
    };

    connection->takeError();
    XGrabServer(display);
    const Size larger(std::max(current.width(), target.width()),
                      std::max(current.height(), target.height()));
    if (larger != current)
        setScreenSize(larger);
    const Status status = XRRSetCrtcConfig(display, state.resources.get(), crtc, CurrentTime,
                                           position.x(), position.y(), mode, rotation,
                                           state.crtc_info->outputs, state.crtc_info->noutput);
    if (status == RRSetConfigSuccess && target != larger)
        setScreenSize(target);
    XUngrabServer(display);
    const bool synced = connection->sync();
    connection->takeError();
    ThreadDisplayWin::current()->invalidate();
    return status == RRSetConfigSuccess && synced ? DISP_CHANGE_SUCCESSFUL : DISP_CHANGE_FAILED;
}

int32_t changeMode(x11::Connection* connection, const x11::Monitor& monitor,
                   const DevModeWin& wanted)
{
    std::optional<OutputState> state = outputState(connection, monitor);
    if (!state)
        return DISP_CHANGE_BADMODE;
    if (!state->crtc_info)
        return DISP_CHANGE_FAILED;
    const Rotation rotation = state->crtc_info->rotation;

    RRMode mode = None;
    for (int i = 0; i < state->output_info->nmode && mode == None; ++i)
    {
        const XRRModeInfo* info = findMode(*state->resources, state->output_info->modes[i]);
        if (!info)
            continue;
        const Size size = sizeOf(*info, rotation);
        const bool same_size = (!(wanted.fields & DM_PELSWIDTH) ||
                                static_cast<uint32_t>(size.width()) == wanted.pels_width) &&
                               (!(wanted.fields & DM_PELSHEIGHT) ||
                                static_cast<uint32_t>(size.height()) == wanted.pels_height);
        const bool same_rate =
            !(wanted.fields & DM_DISPLAYFREQUENCY) || refreshOf(*info) == wanted.display_frequency;
        if (same_size && same_rate)
            mode = info->id;
    }
    if (mode == None)
        return DISP_CHANGE_BADMODE;

    {
        std::lock_guard lock(g_saved_lock);
        const auto key = std::make_pair(connection->displayName(), state->output);
        if (!savedModes().contains(key))
        {
            savedModes()[key] = {state->crtc_info->mode,
                                 Point(state->crtc_info->x, state->crtc_info->y), rotation,
                                 ThreadDisplayWin::current()->rootRect().size()};
        }
    }
    const Point position = (wanted.fields & DM_POSITION)
                               ? wanted.position
                               : Point(state->crtc_info->x, state->crtc_info->y);
    return setCrtc(connection, *state, mode, position, rotation, Size());
}

int32_t restoreMode(x11::Connection* connection, const x11::Monitor& monitor)
{
    std::optional<OutputState> state = outputState(connection, monitor);
    if (!state)
        return DISP_CHANGE_SUCCESSFUL;
    SavedMode saved;
    {
        std::lock_guard lock(g_saved_lock);
        auto it = savedModes().find(std::make_pair(connection->displayName(), state->output));
        if (it == savedModes().end())
            return DISP_CHANGE_SUCCESSFUL;
        saved = it->second;
    }
    const int32_t result =
        setCrtc(connection, *state, saved.mode, saved.position, saved.rotation, saved.screen);
    if (result == DISP_CHANGE_SUCCESSFUL)
    {
        std::lock_guard lock(g_saved_lock);
        savedModes().erase(std::make_pair(connection->displayName(), state->output));
    }
    return result;
}

} // namespace

bool enumDisplayDevicesW(uint32_t index, DisplayDeviceWin* device)
{
    if (!device || device->size != DisplayDeviceWin::kSize)
    {
        setSystemError(EINVAL);
        return false;
    }
    std::vector<x11::Monitor> monitors;
    std::string display_name;
    if (std::shared_ptr<x11::Connection> connection = ThreadDisplayWin::current()->connection())
    {
        monitors = x11::queryMonitors(connection.get());
        display_name = connection->displayName();
    }
    if (index < monitors.size())
    {
        const x11::Monitor& monitor = monitors[index];
        *device = DisplayDeviceWin();
        device->device_name = wideFromUtf8(monitor.name);
        device->device_string = kDeviceString;
        device->state_flags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP |
                              (monitor.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
        device->device_key =
            kDeviceKeyPrefix + wideFromUtf8(display_name) + L"\\" + wideFromUtf8(monitor.name);
        return true;
    }
    if (!enumMirrorDevicesW(index - static_cast<uint32_t>(monitors.size()), device))
    {
        setSystemError(ENODEV);
        return false;
    }
    return true;
}

bool enumDisplaySettingsExW(std::wstring_view device_name, uint32_t mode_num, DevModeWin* mode,
                            uint32_t /* flags */)
{
    if (!mode || mode->size != DevModeWin::kSize)
    {
        setSystemError(EINVAL);
        return false;
    }
    std::shared_ptr<x11::Connection> connection = threadConnection();
    if (!connection)
        return false;
    std::optional<x11::Monitor> monitor = findMonitor(connection.get(), device_name);
    bool found = false;
    if (monitor && mode_num == ENUM_CURRENT_SETTINGS)
    {
        *mode = currentMode(connection.get(), *monitor, device_name);
        found = true;
    }
    else if (monitor && mode_num != ENUM_REGISTRY_SETTINGS)
    {
        found = indexedMode(connection.get(), *monitor, device_name, mode_num, mode);
    }
    if (!found)
        setSystemError(ENODEV);
    return found;
}

int32_t changeDisplaySettingsExW(std::wstring_view device_name, const DevModeWin* mode,
                                 uint32_t flags)
{
    std::shared_ptr<x11::Connection> connection = ThreadDisplayWin::current()->connection();
    std::optional<x11::Monitor> monitor;
    if (connection)
        monitor = findMonitor(connection.get(), device_name);
    if (!monitor)
    {
        if (!mode)
            return DISP_CHANGE_BADPARAM;
        return changeMirrorDisplaySettingsW(device_name, *mode, flags);
    }
    if (!mode)
        return restoreMode(connection.get(), *monitor);
    if (flags & CDS_UPDATEREGISTRY)
        return DISP_CHANGE_NOTUPDATED;
    if (mode->size != DevModeWin::kSize)
        return DISP_CHANGE_BADPARAM;
    return changeMode(connection.get(), *monitor, *mode);
}

// The metrics of a desktop that is not an X server, from its backend's monitors, through a
// layout made on the calling thread (again when the process's backend changes). Its pointer
// buttons are never reported swapped.
static int backendSystemMetrics(const std::shared_ptr<DesktopBackend>& backend, int index)
{
    struct ThreadLayout
    {
        std::weak_ptr<DesktopBackend> backend;
        std::unique_ptr<MonitorLayout> layout;
    };
    thread_local ThreadLayout t_layout;
    if (t_layout.backend.lock() != backend || !t_layout.layout)
    {
        t_layout.backend = backend;
        t_layout.layout = backend->createMonitorLayout();
    }
    if (!t_layout.layout)
        return 0;
    switch (index)
    {
        case SM_XVIRTUALSCREEN:
            return t_layout.layout->desktopRect().left();
        case SM_YVIRTUALSCREEN:
            return t_layout.layout->desktopRect().top();
        case SM_CXVIRTUALSCREEN:
            return t_layout.layout->desktopRect().width();
        case SM_CYVIRTUALSCREEN:
            return t_layout.layout->desktopRect().height();
        case SM_CMONITORS:
        {
            const std::optional<std::vector<DesktopMonitor>> monitors = t_layout.layout->monitors();
            return monitors ? static_cast<int>(monitors->size()) : 0;
        }
        default:
            return 0;
    }
}

int getSystemMetrics(int index)
{
    std::shared_ptr<DesktopBackend> backend = DesktopBackend::forProcess();
    if (backend->kind() == DesktopKind::WAYLAND)
        return backendSystemMetrics(backend, index);

    ThreadDisplayWin* display = ThreadDisplayWin::current();
    switch (index)
    {
        case SM_XVIRTUALSCREEN:
            return display->rootRect().left();
        case SM_YVIRTUALSCREEN:
            return display->rootRect().top();
        case SM_CXVIRTUALSCREEN:
            return display->rootRect().width();
        case SM_CYVIRTUALSCREEN:
            return display->rootRect().height();
        case SM_CMONITORS:
        {
            std::shared_ptr<x11::Connection> connection = display->connection();
            return connection ? static_cast<int>(x11::queryMonitors(connection.get()).size()) : 0;
        }
        case SM_SWAPBUTTON:
            return display->swappedButtons();
        default:
            return 0;
    }
}

HMONITOR monitorFromRect(const Rect& rect, uint32_t flags)
{
    std::shared_ptr<x11::Connection> connection = threadConnection();
    if (!connection)
        return 0;
    const std::vector<x11::Monitor> monitors = x11::queryMonitors(connection.get());
    int64_t best_area = 0;
    std::optional<size_t> best;
    for (size_t i = 0; i < monitors.size(); ++i)
    {
        Rect common = monitors[i].rect;
        common.intersectWith(rect);
        const int64_t area = int64_t{common.width()} * common.height();
        if (!common.isEmpty() && area > best_area)
        {
            best_area = area;
            best = i;
        }
    }
    if (!best && flags == MONITOR_DEFAULTTONEAREST)
    {
        // The monitor whose edge lies closest to the rectangle.
        int64_t best_distance = INT64_MAX;
        for (size_t i = 0; i < monitors.size(); ++i)
        {
            const Rect& monitor = monitors[i].rect;
            const int64_t dx = std::max<int64_t>({0, int64_t{monitor.left()} - rect.right(),
                                                  int64_t{rect.left()} - monitor.right()});
            const int64_t dy = std::max<int64_t>({0, int64_t{monitor.top()} - rect.bottom(),
                                                  int64_t{rect.top()} - monitor.bottom()});
            if (dx * dx + dy * dy < best_distance)
            {
                best_distance = dx * dx + dy * dy;
                best = i;
            }
        }
    }
    if (!best && flags == MONITOR_DEFAULTTOPRIMARY && !monitors.empty())
    {
        auto primary = std::find_if(monitors.begin(), monitors.end(),
                                    [](const x11::Monitor& monitor) { return monitor.primary; });
        best = primary == monitors.end() ? 0 : static_cast<size_t>(primary - monitors.begin());
    }
    return best ? *best + 1 : 0;
}

int32_t getDpiForMonitor(HMONITOR monitor, int dpi_type, uint32_t* dpi_x, uint32_t* dpi_y)
{
    std::shared_ptr<x11::Connection> connection = threadConnection();
    if (!connection || !dpi_x || !dpi_y || dpi_type != MDT_EFFECTIVE_DPI || monitor == 0 ||
        monitor > x11::queryMonitors(connection.get()).size())
    {
        setSystemError(EINVAL);
        return kInvalidArgument;
    }
    const uint32_t dpi = static_cast<uint32_t>(x11::resourceDpi(connection.get()));
    *dpi_x = dpi;
    *dpi_y = dpi;
    return kOk;
}

uint32_t setThreadExecutionState(uint32_t flags)
{
    // Injected input asks to keep the system awake at every event; one screen-saver reset a
    // second is plenty for that and keeps a request from costing a round trip to the server.
    constexpr auto kSystemRequiredResetInterval = std::chrono::seconds(1);
    struct ResetState
    {
        std::weak_ptr<x11::Connection> connection;
        std::chrono::steady_clock::time_point last_reset;
    };
    thread_local uint32_t state = ES_CONTINUOUS;
    thread_local ResetState reset_state;

    // Within the interval on the connection of the last reset nothing is sent, so the socket is
    // not looked at either: a connection that went away since is noticed at the next request.
    const auto now = std::chrono::steady_clock::now();
    const std::shared_ptr<x11::Connection> last = reset_state.connection.lock();
    const bool reset_due = (flags & ES_DISPLAY_REQUIRED) || !last || last->isBroken() ||
                           now - reset_state.last_reset >= kSystemRequiredResetInterval;
    if ((flags & ES_SYSTEM_REQUIRED) && !reset_due)
    {
        const uint32_t previous = state;
        if (flags & ES_CONTINUOUS)
            state = flags;
        return previous;
    }
    if (flags & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED))
    {
        std::shared_ptr<x11::Connection> connection = ThreadDisplayWin::current()->connection();
        if (!connection)
        {
            setSystemError(ENXIO);
            return 0;
        }
        if (flags & ES_DISPLAY_REQUIRED)
        {
            XResetScreenSaver(connection->display());
            if (!connection->sync())
            {
                connection->takeError();
                setSystemError(EIO);
                return 0;
            }
            reset_state = {connection, now};
        }
        else if (reset_state.connection.lock() != connection ||
                 now - reset_state.last_reset >= kSystemRequiredResetInterval)
        {
            XResetScreenSaver(connection->display());
            XFlush(connection->display());
            reset_state = {connection, now};
        }
    }
    const uint32_t previous = state;
    if (flags & ES_CONTINUOUS)
        state = flags;
    return previous;
}

} // namespace base::win
