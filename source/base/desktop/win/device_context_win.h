#ifndef BASE_DESKTOP_WIN_DEVICE_CONTEXT_WIN_H
#define BASE_DESKTOP_WIN_DEVICE_CONTEXT_WIN_H

#include "base/desktop/desktop_backend.h"
#include "base/desktop/frame.h"
#include "base/desktop/region.h"
#include "base/desktop/win/display_records_win.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// What a device context handle (HDC, gdi_cursor_win.h) points at; shared by the GDI stand-in
// (gdi_win.h) and the simulated mirror driver (mirror_driver_win.h), whose contexts are all
// deleted by deleteDC.

namespace base::win {

class DibSectionWin;

struct DeviceContextWin
{
    enum class Kind
    {
        // The whole screen (GetDC of no window).
        SCREEN,
        // A memory context that bitmaps are selected into (CreateCompatibleDC).
        MEMORY,
        // A simulated mirror-driver device (CreateDCW).
        MIRROR_DEVICE
    };

    struct Mapping
    {
        void* address = nullptr;
        size_t size = 0;
    };

    explicit DeviceContextWin(Kind kind) : kind(kind) {}
    // Unmaps what the mirror driver's escapes left mapped.
    ~DeviceContextWin();

    const Kind kind;

    // SCREEN and MEMORY: the desktop drawn on.
    std::shared_ptr<DesktopBackend> backend;
    // SCREEN: the whole desktop's pictures, made at the first copy and again after the source
    // ended, and the picture it last gave (each copy brings it up to date with what changed).
    std::unique_ptr<FrameSource> source;
    std::unique_ptr<Frame> picture;
    // SCREEN: the history of the pictures, so a copy into a bitmap that holds an earlier one
    // writes only what changed since: an id new with each source, the pictures taken from it and
    // the updated regions of the last few, newest last.
    uint64_t history_id = 0;
    uint64_t pictures_taken = 0;
    std::deque<Region> recent_changes;
    // SCREEN and MEMORY: the monitors, for their DPI; made when first asked.
    std::unique_ptr<MonitorLayout> layout;
    // MEMORY: the selected bitmap, not owned.
    DibSectionWin* bitmap = nullptr;

    // MIRROR_DEVICE: the device and the driver memory its escapes mapped.
    DisplayDeviceWin device;
    std::vector<Mapping> mappings;

    DeviceContextWin(const DeviceContextWin&) = delete;
    DeviceContextWin& operator=(const DeviceContextWin&) = delete;
};

} // namespace base::win

#endif // BASE_DESKTOP_WIN_DEVICE_CONTEXT_WIN_H
