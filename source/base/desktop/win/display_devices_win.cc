#include "base/desktop/win/display_devices_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/mirror_driver_win.h"
#include "base/environment.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"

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

// After a monitor layout could not be made, the next try waits this long: a capture loop
// without a desktop neither floods the log nor keeps dialling.
constexpr auto kLayoutRetryDelay = std::chrono::seconds(1);

// Held while the process uses or changes its display modes, and while a thread makes its
// monitor layout: a thread that reacts to a display change (a window's screen-change handler)
// opens no connection to the desktop while a change is under way.
std::mutex& displayChangeLock()
{
    // Never destroyed: another thread may still take it while the process exits.
    static std::mutex* const lock = new std::mutex();
    return *lock;
}

// The monitor layout of the process's desktop backend, made on the calling thread (a facility
// belongs to the thread that asked for it), again when the process's backend changes, and again
// when |renew| says its desktop went away. Null when none can be had now.
struct ThreadLayout
{
    std::weak_ptr<DesktopBackend> backend;
    std::unique_ptr<MonitorLayout> layout;
    std::chrono::steady_clock::time_point last_failure;
    bool failed = false;
};
thread_local ThreadLayout t_layout;

MonitorLayout* threadMonitorLayout(bool renew = false)
{
    std::shared_ptr<DesktopBackend> backend = DesktopBackend::forProcess();
    if (t_layout.backend.lock() != backend)
    {
        t_layout.layout.reset();
        t_layout.failed = false;
        t_layout.backend = backend;
    }
    if (renew)
        t_layout.layout.reset();
    if (!t_layout.layout)
    {
        const auto now = std::chrono::steady_clock::now();
        if (t_layout.failed && now - t_layout.last_failure < kLayoutRetryDelay)
            return nullptr;
        {
            // No new connection while a display mode changes.
            std::lock_guard guard(displayChangeLock());
            t_layout.layout = backend->createMonitorLayout();
        }
        t_layout.failed = !t_layout.layout;
        if (t_layout.failed)
            t_layout.last_failure = now;
    }
    return t_layout.layout.get();
}

// The monitors of the process's desktop in its order; nothing, with ENXIO, when the desktop
// cannot be asked.
std::optional<std::vector<DesktopMonitor>> threadMonitors()
{
    MonitorLayout* layout = threadMonitorLayout();
    std::optional<std::vector<DesktopMonitor>> monitors =
        layout ? layout->monitors() : std::nullopt;
    if (!monitors && layout)
    {
        // The desktop went away: a layout made now reaches the one that is there now.
        layout = threadMonitorLayout(true);
        if (layout)
            monitors = layout->monitors();
    }
    if (!monitors)
        setSystemError(ENXIO);
    return monitors;
}

// A monitor of the process's desktop, found by its name, and its id for the other facilities.
struct FoundMonitor
{
    int64_t id = 0;
    DesktopMonitor monitor;
};

std::optional<FoundMonitor> findMonitor(std::vector<DesktopMonitor> monitors,
                                        std::wstring_view name)
{
    for (DesktopMonitor& monitor : monitors)
    {
        if (wideFromUtf8(monitor.name) == name)
            return FoundMonitor{monitor.id, std::move(monitor)};
    }
    return std::nullopt;
}

// Bits per pixel of the process's desktop, as its monitor layout says.
uint32_t bitsPerPixel()
{
    MonitorLayout* layout = threadMonitorLayout();
    return layout ? layout->bitsPerPixel() : MonitorLayout::kDefaultBitsPerPixel;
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
// one thread changed another can put back), made again when the backend changes. Used under
// displayChangeLock(), one thread at a time.
class ProcessDisplayModes
{
public:
    // Calls |use| with the modes, null when the backend has none.
    template <typename Use>
    static auto use(Use&& use)
    {
        std::shared_ptr<DesktopBackend> backend = DesktopBackend::forProcess();
        ProcessDisplayModes& instance = get();
        std::lock_guard guard(displayChangeLock());
        if (instance.backend_ != backend || !instance.modes_)
        {
            instance.modes_.reset();
            instance.backend_ = backend;
            instance.modes_ = backend->createDisplayModes();
        }
        return use(instance.modes_.get());
    }

    // Closes the modes; the next use makes them again.
    static void close()
    {
        ProcessDisplayModes& instance = get();
        std::lock_guard guard(displayChangeLock());
        instance.modes_.reset();
        instance.backend_.reset();
    }

private:
    // Never destroyed: it is not torn down at exit while another thread may still use it.
    static ProcessDisplayModes& get()
    {
        static ProcessDisplayModes* const instance = new ProcessDisplayModes();
        return *instance;
    }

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

DevModeWin currentMode(const FoundMonitor& found, std::wstring_view device_name)
{
    DevModeWin mode;
    mode.device_name = std::wstring(device_name.substr(0, DevModeWin::kDeviceNameLength));
    mode.fields = kModeFields;
    mode.position = found.monitor.rect.topLeft();
    mode.pels_width = static_cast<uint32_t>(found.monitor.rect.width());
    mode.pels_height = static_cast<uint32_t>(found.monitor.rect.height());
    mode.bits_per_pel = bitsPerPixel();
    const std::optional<DisplayMode> current = ProcessDisplayModes::use(
        [&](DisplayModes* modes) { return modes ? modes->currentMode(found.id) : std::nullopt; });
    if (current)
    {
        mode.display_orientation = orientationOf(current->rotation);
        mode.display_frequency = current->refresh_rate;
    }
    return mode;
}

bool indexedMode(const FoundMonitor& found, std::wstring_view device_name, uint32_t index,
                 DevModeWin* mode)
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
    mode->bits_per_pel = bitsPerPixel();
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
    forgetVirtualScreen();
    return changeResultOf(result);
}

int32_t restoreMode(const FoundMonitor& found)
{
    const DisplayModes::Result result = ProcessDisplayModes::use([&](DisplayModes* modes) {
        return modes ? modes->restore(found.id) : DisplayModes::Result::DONE;
    });
    forgetVirtualScreen();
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
    const std::vector<DesktopMonitor> monitors =
        threadMonitors().value_or(std::vector<DesktopMonitor>());
    if (index < monitors.size())
    {
        const DesktopMonitor& monitor = monitors[index];
        const char* display_name = displayVariable();
        *device = DisplayDeviceWin();
        device->device_name = wideFromUtf8(monitor.name);
        device->device_string = kDeviceString;
        device->state_flags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP |
                              (monitor.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
        device->device_key = kDeviceKeyPrefix + wideFromUtf8(display_name ? display_name : "") +
                             L"\\" + wideFromUtf8(monitor.name);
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
    std::optional<std::vector<DesktopMonitor>> monitors = threadMonitors();
    if (!monitors)
        return false;
    std::optional<FoundMonitor> monitor = findMonitor(std::move(*monitors), device_name);
    bool found = false;
    if (monitor && mode_num == ENUM_CURRENT_SETTINGS)
    {
        *mode = currentMode(*monitor, device_name);
        found = true;
    }
    else if (monitor && mode_num != ENUM_REGISTRY_SETTINGS)
    {
        found = indexedMode(*monitor, device_name, mode_num, mode);
    }
    if (!found)
        setSystemError(ENODEV);
    return found;
}

int32_t changeDisplaySettingsExW(std::wstring_view device_name, const DevModeWin* mode,
                                 uint32_t flags)
{
    std::optional<FoundMonitor> monitor;
    if (std::optional<std::vector<DesktopMonitor>> monitors = threadMonitors())
        monitor = findMonitor(std::move(*monitors), device_name);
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

Rect virtualScreenRect()
{
    // A layout that cannot answer is made again once: its desktop went away, and another may be
    // there now.
    MonitorLayout* layout = threadMonitorLayout();
    Rect rect = layout ? layout->desktopRect() : Rect();
    if (rect.isEmpty() && layout)
    {
        layout = threadMonitorLayout(true);
        rect = layout ? layout->desktopRect() : Rect();
    }
    return rect;
}

void forgetVirtualScreen()
{
    if (t_layout.layout)
        t_layout.layout->forgetDesktopRect();
}

int getSystemMetrics(int index)
{
    switch (index)
    {
        case SM_XVIRTUALSCREEN:
            return virtualScreenRect().left();
        case SM_YVIRTUALSCREEN:
            return virtualScreenRect().top();
        case SM_CXVIRTUALSCREEN:
            return virtualScreenRect().width();
        case SM_CYVIRTUALSCREEN:
            return virtualScreenRect().height();
        case SM_CMONITORS:
        {
            const std::optional<std::vector<DesktopMonitor>> monitors = threadMonitors();
            return monitors ? static_cast<int>(monitors->size()) : 0;
        }
        case SM_SWAPBUTTON:
        {
            MonitorLayout* layout = threadMonitorLayout();
            return layout && layout->buttonsSwapped() ? 1 : 0;
        }
        default:
            return 0;
    }
}

HMONITOR monitorFromRect(const Rect& rect, uint32_t flags)
{
    const std::optional<std::vector<DesktopMonitor>> found = threadMonitors();
    if (!found)
        return 0;
    const std::vector<DesktopMonitor>& monitors = *found;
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
                                    [](const DesktopMonitor& monitor) { return monitor.primary; });
        best = primary == monitors.end() ? 0 : static_cast<size_t>(primary - monitors.begin());
    }
    return best ? *best + 1 : 0;
}

int32_t getDpiForMonitor(HMONITOR monitor, int dpi_type, uint32_t* dpi_x, uint32_t* dpi_y)
{
    std::optional<std::vector<DesktopMonitor>> monitors;
    if (dpi_x && dpi_y && dpi_type == MDT_EFFECTIVE_DPI && monitor != 0)
        monitors = threadMonitors();
    if (!monitors || monitor > monitors->size())
    {
        setSystemError(EINVAL);
        return kInvalidArgument;
    }
    const Point& dpi = (*monitors)[monitor - 1].dpi;
    *dpi_x = static_cast<uint32_t>(dpi.x());
    *dpi_y = static_cast<uint32_t>(dpi.y());
    return kOk;
}

void closeDisplayDevices()
{
    t_layout = ThreadLayout();
    ProcessDisplayModes::close();
}

} // namespace base::win
