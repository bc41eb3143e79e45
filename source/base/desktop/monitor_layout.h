#ifndef BASE_DESKTOP_MONITOR_LAYOUT_H
#define BASE_DESKTOP_MONITOR_LAYOUT_H

#include "base/desktop/point.h"
#include "base/desktop/rect.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base {

// One monitor of the virtual desktop.
struct DesktopMonitor
{
    // Names the monitor to the other facilities (FrameSource, DisplayModes) while it exists; a
    // monitor that comes back may get another id.
    int64_t id = 0;
    // UTF-8: the connector's or the server's name of it ("HDMI-1").
    std::string name;
    // Its part of the virtual desktop.
    Rect rect;
    // Dots per inch the desktop draws at on it.
    Point dpi{96, 96};
    bool primary = false;
};

// The monitors of the session's desktop. Made by DesktopBackend::createMonitorLayout and used
// on one thread.
class MonitorLayout
{
public:
    virtual ~MonitorLayout() = default;

    // The monitors now, in the desktop's order (at least one); nothing when the desktop cannot
    // be asked (it went away).
    virtual std::optional<std::vector<DesktopMonitor>> monitors() = 0;

    // The rectangle that holds every monitor; empty when the desktop cannot be asked.
    virtual Rect desktopRect() = 0;

    // Bits per pixel of the desktop's pictures: 32 unless the desktop draws at another depth
    // (an X screen may), and 32 when it cannot be asked.
    virtual uint32_t bitsPerPixel() { return kDefaultBitsPerPixel; }

    static constexpr uint32_t kDefaultBitsPerPixel = 32;
};

} // namespace base

#endif // BASE_DESKTOP_MONITOR_LAYOUT_H
