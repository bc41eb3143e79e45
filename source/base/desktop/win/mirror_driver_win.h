#ifndef BASE_DESKTOP_WIN_MIRROR_DRIVER_WIN_H
#define BASE_DESKTOP_WIN_MIRROR_DRIVER_WIN_H

#include "base/desktop/point.h"
#include "base/desktop/win/gdi_cursor_win.h"

#include <cstdint>
#include <string>
#include <string_view>

// Our stand-in for the display-device calls the mirror-driver helpers make, over a simulated
// mirror driver: EnumDisplayDevicesW, ChangeDisplaySettingsExW, CreateDCW, ExtEscape, DeleteDC
// and the driver's files. Linux has no mirror drivers, so the driver is simulated faithfully:
//
// - Display devices are the entries of the key store's HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\VIDEO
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
namespace base::win {

inline constexpr uint32_t DISPLAY_DEVICE_MIRRORING_DRIVER = 0x8;

struct DisplayDeviceWin
{
    std::wstring device_name;
    std::wstring device_string;
    uint32_t state_flags = 0;
    std::wstring device_key;
};

// False past the last device.
bool enumDisplayDevicesW(uint32_t index, DisplayDeviceWin* device);

inline constexpr uint32_t DM_POSITION = 0x20;
inline constexpr uint32_t DM_BITSPERPEL = 0x40000;
inline constexpr uint32_t DM_PELSWIDTH = 0x80000;
inline constexpr uint32_t DM_PELSHEIGHT = 0x100000;
inline constexpr uint32_t CDS_UPDATEREGISTRY = 0x1;
inline constexpr int32_t DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr int32_t DISP_CHANGE_FAILED = -1;
inline constexpr int32_t DISP_CHANGE_NOTUPDATED = -3;
inline constexpr int32_t DISP_CHANGE_BADPARAM = -5;

// The display-mode fields the helpers fill.
struct DevModeWin
{
    static constexpr uint16_t kSize = 220;
    static constexpr size_t kDeviceNameLength = 32;

    std::wstring device_name;
    uint16_t size = kSize;
    uint16_t driver_extra = 0;
    uint32_t fields = 0;
    Point position;
    uint32_t bits_per_pel = 0;
    uint32_t pels_width = 0;
    uint32_t pels_height = 0;
};

int32_t changeDisplaySettingsExW(std::wstring_view device_name, const DevModeWin& mode,
                                 uint32_t flags);

// A device context on a display device, made with the device name as driver; null, with the
// last error set, for a device that does not exist.
HDC createDCW(std::wstring_view driver);
void deleteDC(HDC dc);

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
