#ifndef BASE_DESKTOP_WIN_MIRROR_DRIVER_WIN_H
#define BASE_DESKTOP_WIN_MIRROR_DRIVER_WIN_H

#include "base/desktop/win/display_records_win.h"
#include "base/desktop/win/gdi_cursor_win.h"

#include <cstdint>
#include <string>
#include <string_view>

// Our stand-in for what the mirror-driver helpers reach of a mirror driver: its display devices
// (listed by EnumDisplayDevicesW after the screens, changed by ChangeDisplaySettingsExW; see
// display_devices_win.h), CreateDCW, ExtEscape, DeleteDC and the driver's files. Linux has no
// mirror drivers, so the driver is simulated faithfully:
//
// - Its display devices are the entries of the key store's
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\VIDEO
//   ("\Device\Video0", "\Device\Video1", ...: each the "\Registry\Machine\..." path of the
//   device's key, whose "Device Description" is the device string). Device n is named
//   "\\.\DISPLAY<n + 1>". There are none unless something (a test) registers them, so by default
//   no mirror driver is found.
// - Display settings applied to a device are written into its key ("Attach.RelativeX",
//   "Attach.RelativeY", "DefaultSettings.XResolution", "DefaultSettings.YResolution",
//   "DefaultSettings.BitsPerPel"); a device without a key refuses them.
// - The driver's memory lies in files of the mirror folder ($ORVINTA_ROOT/var/lib/orvinta/mirror)
//   that the driver (a test) writes: the DFMirage change buffer "dfmirage-changes.dat" and screen
//   bits "dfmirage-screen.dat", which its map escape maps; the MV2 driver's "c:\video0.dat" and
//   "c:\video1.dat" are "video0.dat" and "video1.dat" there.
//
// Inert on Linux: no mirror driver exists here, so the simulated one above has no devices unless a
// test registers them, and the capturer that uses it is tried only when the configured Windows
// release is 7. It stays because the capture design keeps the mirror-driver capturer as the
// Windows 7 path beside DXGI and GDI; mirror_helper_unittest.cc and
// screen_capturer_mirror_unittest.cc run it against the simulated driver.
namespace base::win {

// The simulated devices, which the display-device list (display_devices_win.h) shows after the
// screens: false past the last one.
bool enumMirrorDevicesW(uint32_t index, DisplayDeviceWin* device);

// ChangeDisplaySettingsExW for a simulated device.
int32_t changeMirrorDisplaySettingsW(std::wstring_view device_name, const DevModeWin& mode,
                                     uint32_t flags);

// A device context on a simulated device, made with the device name as driver; null, with the
// last error set, for a device that does not exist. Deleted with deleteDC (gdi_win.h).
HDC createDCW(std::wstring_view driver);

// The DFMirage escapes: map answers the change buffer's and the screen bits' addresses in 16
// bytes of output, unmap takes the same 16 bytes as input. The answer is 1 or more on success.
inline constexpr int kDfMirageEscapeMap = 0x8406;
inline constexpr int kDfMirageEscapeUnmap = 0x8407;
int extEscape(HDC dc, int escape, int input_size, const void* input, int output_size, void* output);

// The simulated driver's folder, and the file that stands for a driver file named like
// "c:\video0.dat" (empty for any other name).
std::string mirrorDriverFolder();
std::string mirrorDriverFilePath(std::wstring_view windows_path);

// DFMirage memory as its driver lays it out.
inline constexpr uint32_t kDfMirageRingSize = 20000;
inline constexpr uint32_t kDfMirageRecordSize = 52;
inline constexpr size_t kDfMirageChangeBufferSize =
    4 + size_t{kDfMirageRingSize} * kDfMirageRecordSize;
inline constexpr char kDfMirageChangesFile[] = "dfmirage-changes.dat";
inline constexpr char kDfMirageScreenFile[] = "dfmirage-screen.dat";

} // namespace base::win

#endif // BASE_DESKTOP_WIN_MIRROR_DRIVER_WIN_H
