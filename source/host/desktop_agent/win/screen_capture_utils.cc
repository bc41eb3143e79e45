/*
 * Lists the attached displays, checks and locates a chosen one, and captures the mouse cursor when
 * it changes. A screen id is the index of the display device in the system's enumeration, so the
 * later calls can pass it straight back to that enumeration. isScreenValid() hands out the device
 * key for an id, and screenRect() compares that key again, since an index alone does not prove
 * that it still means the same device. captureCursor() relies on its caller to keep the previous
 * cursor state and the image between calls.
 */
#include "host/desktop_agent/win/screen_capture_utils.h"

#include "base/desktop/mouse_cursor.h"
#include "base/desktop/win/cursor.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/win/windows_version.h"

#include <cstdint>

namespace host {

namespace {

constexpr int32_t kDefaultDpi = 96;

// The effective dots per inch of the monitor nearest to |rect|; 96 × 96 before Windows 8.1,
// which has no per-monitor value.
base::Point dpiByRect(const base::Rect& rect)
{
    base::Point dpi(kDefaultDpi, kDefaultDpi);
    const base::win::OSInfo* os = base::win::OSInfo::instance();
    // Windows 8.1 reports itself as 6.3, so 6.2 keeps the default of 96 while 6.3 and 10.0 go on
    // to ask the monitor.
    const bool windows_8_1_or_later =
        os->majorVersion() > 6 || (os->majorVersion() == 6 && os->minorVersion() >= 3);
    if (!windows_8_1_or_later)
        return dpi;

    const base::win::HMONITOR monitor =
        base::win::monitorFromRect(rect, base::win::MONITOR_DEFAULTTONEAREST);
    if (!monitor)
    {
        PLOG(WARNING) << "MonitorFromRect failed";
        return dpi;
    }
    uint32_t dpi_x = 0;
    uint32_t dpi_y = 0;
    if (base::win::getDpiForMonitor(monitor, base::win::MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) != 0)
    {
        PLOG(WARNING) << "GetDpiForMonitor failed";
        return dpi;
    }
    return base::Point(static_cast<int32_t>(dpi_x), static_cast<int32_t>(dpi_y));
}

// Reads the mode in use now, with position and size in pixels; false when the device has none to
// report.
bool currentMode(const std::wstring& device_name, base::win::DevModeWin* mode)
{
    return base::win::enumDisplaySettingsExW(device_name, base::win::ENUM_CURRENT_SETTINGS, mode,
                                             0);
}

} // namespace

// static
bool ScreenCaptureUtils::screenList(ScreenCapturer::ScreenList* list)
{
    base::win::DisplayDeviceWin device;
    for (uint32_t index = 0; base::win::enumDisplayDevicesW(index, &device); ++index)
    {
        // Devices that are not part of the desktop show nothing to capture, and mirroring drivers
        // are pseudo-devices rather than monitors.
        if (!(device.state_flags & base::win::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) ||
            (device.state_flags & base::win::DISPLAY_DEVICE_MIRRORING_DRIVER))
        {
            continue;
        }

        base::win::DevModeWin mode;
        if (!currentMode(device.device_name, &mode))
        {
            PLOG(WARNING) << "EnumDisplaySettingsExW failed";
            // One failure ends the whole listing. Screens added before it stay in |list|, so its
            // contents count only when true is returned.
            return false;
        }

        ScreenCapturer::Screen screen;
        // The device index, not the place in |list|: if device 1 is detached, the ids are 0 and 2.
        screen.id = index;
        screen.title = base::utf8FromWide(device.device_name);
        screen.position = mode.position;
        screen.resolution = base::Size(static_cast<int32_t>(mode.pels_width),
                                       static_cast<int32_t>(mode.pels_height));
        screen.dpi =
            dpiByRect(base::Rect::makeXYWH(mode.position.x(), mode.position.y(),
                                           screen.resolution.width(), screen.resolution.height()));
        screen.is_primary = device.state_flags & base::win::DISPLAY_DEVICE_PRIMARY_DEVICE;
        list->screens.push_back(std::move(screen));
    }
    return true;
}

// static
bool ScreenCaptureUtils::isScreenValid(ScreenCapturer::ScreenId screen_id, std::wstring* key)
{
    if (screen_id == ScreenCapturer::kFullDesktopScreenId)
    {
        // The full desktop belongs to no single device, so it has no key, and screenRect() ignores
        // the key for this id.
        key->clear();
        return true;
    }

    base::win::DisplayDeviceWin device;
    // The range is checked before the cast, which would otherwise wrap: -1 would turn into
    // 4294967295.
    if (screen_id < 0 || screen_id > UINT32_MAX ||
        !base::win::enumDisplayDevicesW(static_cast<uint32_t>(screen_id), &device))
    {
        PLOG(WARNING) << "EnumDisplayDevicesW failed";
        return false;
    }
    *key = device.device_key;
    return true;
}

// static
base::Rect ScreenCaptureUtils::screenRect(ScreenCapturer::ScreenId screen_id,
                                          const std::wstring& key)
{
    if (screen_id == ScreenCapturer::kFullDesktopScreenId)
    {
        // The origin can be negative: with a 1920-pixel-wide monitor to the left of an equally
        // wide primary one, left is -1920 and the width 3840, which puts the right edge at 1920.
        const int left = base::win::getSystemMetrics(base::win::SM_XVIRTUALSCREEN);
        const int top = base::win::getSystemMetrics(base::win::SM_YVIRTUALSCREEN);
        return base::Rect::makeLTRB(
            left, top, left + base::win::getSystemMetrics(base::win::SM_CXVIRTUALSCREEN),
            top + base::win::getSystemMetrics(base::win::SM_CYVIRTUALSCREEN));
    }

    base::win::DisplayDeviceWin device;
    if (screen_id < 0 || screen_id > UINT32_MAX ||
        !base::win::enumDisplayDevicesW(static_cast<uint32_t>(screen_id), &device))
    {
        PLOG(WARNING) << "EnumDisplayDevicesW failed";
        return base::Rect();
    }
    // Displays may have been added or removed since the key was taken, and the index may now name
    // another device. The empty rectangle tells the caller that the screen is not available.
    if (device.device_key != key)
    {
        LOG(WARNING) << "Invalid device key";
        return base::Rect();
    }

    base::win::DevModeWin mode;
    if (!currentMode(device.device_name, &mode))
    {
        PLOG(WARNING) << "EnumDisplaySettingsExW failed";
        return base::Rect();
    }
    return base::Rect::makeXYWH(mode.position.x(), mode.position.y(),
                                static_cast<int32_t>(mode.pels_width),
                                static_cast<int32_t>(mode.pels_height));
}

// static
const base::MouseCursor* ScreenCaptureUtils::captureCursor(
    base::win::HDC dc, base::win::CursorInfoWin* current, base::win::CursorInfoWin* previous,
    std::unique_ptr<base::MouseCursor>* cursor)
{
    *current = base::win::CursorInfoWin();
    // GetCursorInfo requires the structure's size to be filled in before the call.
    current->size = base::win::CursorInfoWin::kSize;
    if (!base::win::getCursorInfo(current))
    {
        PLOG(WARNING) << "GetCursorInfo failed";
        return nullptr;
    }

    // The handle matters only while the cursor is showing; otherwise equal flags are enough to
    // count as unchanged.
    const bool changed =
        current->flags != previous->flags ||
        (current->flags == base::win::CURSOR_SHOWING && current->cursor != previous->cursor);
    // Null here means "no change", and |cursor| keeps its last image. Failures return null as
    // well, so null alone does not tell the two apart.
    if (!changed)
        return nullptr;

    // The arrow stands in when the flags are zero. Once it is captured, |previous| holds zero
    // flags too, so the following calls report no change until the flags differ.
    if (current->flags == 0)
    {
        LOG(INFO) << "No hardware cursor attached. Using default mouse cursor";
        current->cursor = base::win::loadCursorW(nullptr, base::win::IDC_ARROW);
        if (!current->cursor)
        {
            PLOG(WARNING) << "LoadCursorW failed";
            return nullptr;
        }
    }

    std::unique_ptr<base::MouseCursor> image = base::mouseCursorFromHCursor(dc, current->cursor);
    if (!image)
    {
        // The previous state stays, so the next call tries again.
        cursor->reset();
        return nullptr;
    }
    *previous = *current;
    // The resolution comes from the device context, not from the monitor under the cursor.
    const base::Point dpi(base::win::getDeviceCaps(dc, base::win::LOGPIXELSX),
                          base::win::getDeviceCaps(dc, base::win::LOGPIXELSY));
    *cursor = std::make_unique<base::MouseCursor>(std::move(image->image()), image->size(),
                                                  image->hotSpot(), dpi);
    // |cursor| keeps ownership; the returned pointer lasts until a later call replaces or resets
    // the image.
    return cursor->get();
}

} // namespace host
