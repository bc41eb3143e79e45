#include "base/desktop/win/display_devices_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/mirror_driver_win.h"
#include "base/desktop/win/thread_display_win.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/x11/monitors.h"
#include "base/x11/resources.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base::win {

namespace {

constexpr wchar_t kDeviceKeyPrefix[] = L"XRandR\\";
constexpr wchar_t kDeviceString[] = L"XRandR monitor";
constexpr uint32_t kModeFields = DM_POSITION | DM_DISPLAYORIENTATION | DM_BITSPERPEL |
                                 DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS |
                                 DM_DISPLAYFREQUENCY;
constexpr int32_t kOk = 0;
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);

std::shared_ptr<x11::Connection> threadConnection()
{
    std::shared_ptr<x11::Connection> connection = ThreadDisplayWin::current()->connection();
    if (!connection)
        setSystemError(ENXIO);
    return connection;
}

// A monitor of the thread's display and its index, which is its id in the backend's monitor
// layout: both list the XRandR monitors in the server's order.
struct FoundMonitor
{
    int64_t id = 0;
    x11::Monitor monitor;
};

std::optional<FoundMonitor> findMonitor(x11::Connection* connection, std::wstring_view name)
{
    std::vector<x11::Monitor> monitors = x11::queryMonitors(connection);
    for (size_t i = 0; i < monitors.size(); ++i)
    {
        if (wideFromUtf8(monitors[i].name) == name)
            return FoundMonitor{static_cast<int64_t>(i), std::move(monitors[i])};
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

uint32_t orientationOf(int rotation)
{
    switch (rotation)
    {
        case 90:
            return DMDO_90;
        case 180:
            return DMDO_180;
        case 270:
            return DMDO_270;
        default:
            return DMDO_DEFAULT;
    }
}

// The display modes of the process's desktop backend, one object for every thread (so that what
// one thread changed another can put back), made again when the backend changes. Used under its
// lock, one thread at a time.
class ProcessDisplayModes
{
public:
    // Calls |use| with the modes, null when the backend has none.
    template <typename Use>
    static auto use(Use&& use)
    {
        std::shared_ptr<DesktopBackend> backend = DesktopBackend::forProcess();
        ProcessDisplayModes& instance = get();
        std::lock_guard guard(instance.lock_);
        if (instance.backend_ != backend || !instance.modes_)
        {
            instance.modes_.reset();
            instance.backend_ = backend;
            instance.modes_ = backend->createDisplayModes();
        }
        return use(instance.modes_.get());
    }

private:
    // Never destroyed: it is not torn down at exit while another thread may still use it.
    static ProcessDisplayModes& get()
    {
        static ProcessDisplayModes* const instance = new ProcessDisplayModes();
        return *instance;
    }

    std::mutex lock_;
    // Kept while its modes are: a facility may not outlive its backend.
    std::shared_ptr<DesktopBackend> backend_;
    std::unique_ptr<DisplayModes> modes_;
};

int32_t changeResultOf(DisplayModes::Result result)
{
    switch (result)
    {
        case DisplayModes::Result::DONE:
            return DISP_CHANGE_SUCCESSFUL;
        case DisplayModes::Result::NO_SUCH_MODE:
            return DISP_CHANGE_BADMODE;
        case DisplayModes::Result::FAILED:
            break;
    }
    return DISP_CHANGE_FAILED;
}

DevModeWin currentMode(x11::Connection* connection, const FoundMonitor& found,
                       std::wstring_view device_name)
{
    DevModeWin mode;
    mode.device_name = std::wstring(device_name.substr(0, DevModeWin::kDeviceNameLength));
    mode.fields = kModeFields;
    mode.position = found.monitor.rect.topLeft();
    mode.pels_width = static_cast<uint32_t>(found.monitor.rect.width());
    mode.pels_height = static_cast<uint32_t>(found.monitor.rect.height());
    mode.bits_per_pel = bitsPerPixel(connection);
    const std::optional<DisplayMode> current = ProcessDisplayModes::use(
        [&](DisplayModes* modes) { return modes ? modes->currentMode(found.id) : std::nullopt; });
    if (current)
    {
        mode.display_orientation = orientationOf(current->rotation);
        mode.display_frequency = current->refresh_rate;
    }
    return mode;
}

bool indexedMode(x11::Connection* connection, const FoundMonitor& found,
                 std::wstring_view device_name, uint32_t index, DevModeWin* mode)
{
    const std::vector<DisplayMode> modes = ProcessDisplayModes::use([&](DisplayModes* modes) {
        return modes ? modes->modes(found.id) : std::vector<DisplayMode>();
    });
    if (index >= modes.size())
        return false;
    const DisplayMode& listed = modes[index];
    *mode = DevModeWin();
    mode->device_name = std::wstring(device_name.substr(0, DevModeWin::kDeviceNameLength));
    mode->fields = kModeFields;
    mode->position = found.monitor.rect.topLeft();
    mode->display_orientation = orientationOf(listed.rotation);
    mode->bits_per_pel = bitsPerPixel(connection);
    mode->pels_width = static_cast<uint32_t>(listed.size.width());
    mode->pels_height = static_cast<uint32_t>(listed.size.height());
    mode->display_frequency = listed.refresh_rate;
    return true;
}

int32_t changeMode(const FoundMonitor& found, const DevModeWin& wanted)
{
    const DisplayModes::Result result = ProcessDisplayModes::use([&](DisplayModes* modes) {
        if (!modes)
            return DisplayModes::Result::FAILED;
        // The first mode that has every field the request names.
        for (const DisplayMode& mode : modes->modes(found.id))
        {
            const bool same_size =
                (!(wanted.fields & DM_PELSWIDTH) ||
                 static_cast<uint32_t>(mode.size.width()) == wanted.pels_width) &&
                (!(wanted.fields & DM_PELSHEIGHT) ||
                 static_cast<uint32_t>(mode.size.height()) == wanted.pels_height);
            const bool same_rate = !(wanted.fields & DM_DISPLAYFREQUENCY) ||
                                   mode.refresh_rate == wanted.display_frequency;
            if (same_size && same_rate)
            {
                std::optional<Point> position;
                if (wanted.fields & DM_POSITION)
                    position = wanted.position;
                return modes->setMode(found.id, mode, position);
            }
        }
        return DisplayModes::Result::NO_SUCH_MODE;
    });
    ThreadDisplayWin::current()->invalidate();
    return changeResultOf(result);
}

int32_t restoreMode(const FoundMonitor& found)
{
    const DisplayModes::Result result = ProcessDisplayModes::use([&](DisplayModes* modes) {
        return modes ? modes->restore(found.id) : DisplayModes::Result::DONE;
    });
    ThreadDisplayWin::current()->invalidate();
    return changeResultOf(result);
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
    std::optional<FoundMonitor> monitor = findMonitor(connection.get(), device_name);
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
    std::optional<FoundMonitor> monitor;
    if (connection)
        monitor = findMonitor(connection.get(), device_name);
    if (!monitor)
    {
        if (!mode)
            return DISP_CHANGE_BADPARAM;
        return changeMirrorDisplaySettingsW(device_name, *mode, flags);
    }
    if (!mode)
        return restoreMode(*monitor);
    if (flags & CDS_UPDATEREGISTRY)
        return DISP_CHANGE_NOTUPDATED;
    if (mode->size != DevModeWin::kSize)
        return DISP_CHANGE_BADPARAM;
    return changeMode(*monitor, *mode);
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
