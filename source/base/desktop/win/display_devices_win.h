#ifndef BASE_DESKTOP_WIN_DISPLAY_DEVICES_WIN_H
#define BASE_DESKTOP_WIN_DISPLAY_DEVICES_WIN_H

#include "base/desktop/rect.h"
#include "base/desktop/win/display_records_win.h"

#include <cstdint>
#include <string>
#include <string_view>

// Our stand-in for the Windows display configuration: EnumDisplayDevicesW,
// EnumDisplaySettingsExW, ChangeDisplaySettingsExW, GetSystemMetrics (virtual screen, monitor
// count, swapped buttons), MonitorFromRect and GetDpiForMonitor, over the session's desktop
// backend (base::DesktopBackend::forProcess()): a MonitorLayout made on each calling thread
// (again when the process's backend changes, or its desktop went away) and one DisplayModes for
// the process.
//
// - The display devices are the XRandR monitors in the server's order (the whole root window,
//   "screen", when it lists none), each attached to the desktop, primary as the server marks it.
//   A device's name is the monitor's name, its key "XRandR\<display>\<monitor>". The simulated
//   mirror-driver devices (mirror_driver_win.h) follow them.
// - The virtual screen is the layout's desktop rectangle, which holds every monitor (on X the
//   root window), and the swapped buttons are the layout's; both are kept by an X server's layout
//   until the server announces a change, so that asking at every injected event costs nothing.
// - A device's display modes, and their change, are those of the session's desktop backend
//   (DisplayModes, of the monitor with the device's index; on X the first RandR output that
//   shows it, none for a monitor set up without an output), all at the screen's pixel size (32
//   bits for the usual depth 24); the current settings' orientation and frequency too. A backend
//   without display modes lists none and changes nothing (DISP_CHANGE_FAILED).
// - A dynamic mode change goes through one DisplayModes of the process, so what one thread
//   changed another can put back: the mode a monitor had before the first change of this process
//   is kept, and a change without a mode puts it back. Settings cannot be written to a store
//   (DISP_CHANGE_NOTUPDATED).
// - The effective dots per inch of every monitor are those X clients draw at ("Xft.dpi" of the
//   screen's resources, else 96).
//
// Failures answer false (or a failure code) with the thread's last error set: ENODEV for a
// device or mode that does not exist, ENXIO without a display.

namespace base::win {

// No device name; false past the last device, or when |device|'s size is not kSize.
bool enumDisplayDevicesW(uint32_t index, DisplayDeviceWin* device);

inline constexpr uint32_t ENUM_CURRENT_SETTINGS = 0xFFFFFFFF;
inline constexpr uint32_t ENUM_REGISTRY_SETTINGS = 0xFFFFFFFE;

// |mode_num| is ENUM_CURRENT_SETTINGS or the index of a mode; |mode|'s size must be kSize.
bool enumDisplaySettingsExW(std::wstring_view device_name, uint32_t mode_num, DevModeWin* mode,
                            uint32_t flags);

// A null |mode| returns the device to its stored settings.
int32_t changeDisplaySettingsExW(std::wstring_view device_name, const DevModeWin* mode,
                                 uint32_t flags);

// Non-zero when the pointer's button map swaps the left and right buttons.
inline constexpr int SM_SWAPBUTTON = 23;
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;
inline constexpr int SM_CMONITORS = 80;

// 0 for other indexes and without a display.
int getSystemMetrics(int index);

// The virtual screen of SM_XVIRTUALSCREEN to SM_CYVIRTUALSCREEN in one call (absolute input
// positions cover it); empty without a display.
Rect virtualScreenRect();

// Forgets what the calling thread keeps of the virtual screen, so that the next call asks the
// desktop: the caller found the screen changed, or the desktop gone (a desktop that is not there
// has no screen).
void forgetVirtualScreen();

// A monitor: 1 + its index in the device list of the moment; 0 for none.
using HMONITOR = uintptr_t;
inline constexpr uint32_t MONITOR_DEFAULTTONULL = 0;
inline constexpr uint32_t MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr uint32_t MONITOR_DEFAULTTONEAREST = 2;

HMONITOR monitorFromRect(const Rect& rect, uint32_t flags);

inline constexpr int MDT_EFFECTIVE_DPI = 0;

// S_OK (0), or a failure result with the last error set for an unknown monitor or DPI type.
int32_t getDpiForMonitor(HMONITOR monitor, int dpi_type, uint32_t* dpi_x, uint32_t* dpi_y);

// Closes what the calling thread and the process hold open on the process's desktop for the
// calls above: the thread's monitor layout and the display modes; the next call opens them again.
// closeDisplayConnections (input_win.h) closes these and the thread's input together.
void closeDisplayDevices();

} // namespace base::win

#endif // BASE_DESKTOP_WIN_DISPLAY_DEVICES_WIN_H
