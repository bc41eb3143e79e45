#ifndef BASE_DESKTOP_WIN_DISPLAY_RECORDS_WIN_H
#define BASE_DESKTOP_WIN_DISPLAY_RECORDS_WIN_H

#include "base/desktop/point.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The records of our display-configuration stand-ins: a display device as EnumDisplayDevicesW
// lists it and a display mode as EnumDisplaySettingsExW and ChangeDisplaySettingsExW take it,
// with their flags and the mode change's answers. The screens' calls (display_devices_win.h), the
// simulated mirror driver (mirror_driver_win.h) and its device contexts (device_context_win.h) all
// speak them.

namespace base::win {

inline constexpr uint32_t DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x1;
inline constexpr uint32_t DISPLAY_DEVICE_PRIMARY_DEVICE = 0x4;
inline constexpr uint32_t DISPLAY_DEVICE_MIRRORING_DRIVER = 0x8;

struct DisplayDeviceWin
{
    static constexpr uint32_t kSize = 840;

    uint32_t size = kSize;
    std::wstring device_name;
    std::wstring device_string;
    uint32_t state_flags = 0;
    std::wstring device_key;
};

inline constexpr uint32_t DM_POSITION = 0x20;
inline constexpr uint32_t DM_DISPLAYORIENTATION = 0x80;
inline constexpr uint32_t DM_BITSPERPEL = 0x40000;
inline constexpr uint32_t DM_PELSWIDTH = 0x80000;
inline constexpr uint32_t DM_PELSHEIGHT = 0x100000;
inline constexpr uint32_t DM_DISPLAYFLAGS = 0x200000;
inline constexpr uint32_t DM_DISPLAYFREQUENCY = 0x400000;

inline constexpr uint32_t DMDO_DEFAULT = 0;
inline constexpr uint32_t DMDO_90 = 1;
inline constexpr uint32_t DMDO_180 = 2;
inline constexpr uint32_t DMDO_270 = 3;

inline constexpr uint32_t CDS_UPDATEREGISTRY = 0x1;
inline constexpr int32_t DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr int32_t DISP_CHANGE_FAILED = -1;
inline constexpr int32_t DISP_CHANGE_BADMODE = -2;
inline constexpr int32_t DISP_CHANGE_NOTUPDATED = -3;
inline constexpr int32_t DISP_CHANGE_BADPARAM = -5;

// The display-mode fields the system uses; handed back to changeDisplaySettingsExW whole.
struct DevModeWin
{
    static constexpr uint16_t kSize = 220;
    static constexpr size_t kDeviceNameLength = 32;

    std::wstring device_name;
    uint16_t size = kSize;
    uint16_t driver_extra = 0;
    uint32_t fields = 0;
    Point position;
    uint32_t display_orientation = DMDO_DEFAULT;
    uint32_t bits_per_pel = 0;
    uint32_t pels_width = 0;
    uint32_t pels_height = 0;
    uint32_t display_flags = 0;
    uint32_t display_frequency = 0;
};

} // namespace base::win

#endif // BASE_DESKTOP_WIN_DISPLAY_RECORDS_WIN_H
