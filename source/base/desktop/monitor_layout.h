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

    // The rectangle that holds every monitor; empty when the desktop cannot be asked. A layout
    // may keep it until the desktop tells of a change (an X server's layout does, so that asking
    // at every injected event costs no request).
    virtual Rect desktopRect() = 0;

    // Forgets what the layout keeps of the desktop's rectangle, so that the next desktopRect()
    // asks the desktop: for a caller that changed the screen itself, or found it changed (or
    // gone) before the layout could have heard.
    virtual void forgetDesktopRect() {}

    // Whether the desktop swaps the pointer's first and third buttons for its clients (a
    // left-handed mouse); false where it never does. May be kept as desktopRect() is.
    virtual bool buttonsSwapped() { return false; }

    // Bits per pixel of the desktop's pictures: 32 unless the desktop draws at another depth
    // (an X screen may), and 32 when it cannot be asked.
    virtual uint32_t bitsPerPixel() { return kDefaultBitsPerPixel; }

    static constexpr uint32_t kDefaultBitsPerPixel = 32;
};

} // namespace base

#endif // BASE_DESKTOP_MONITOR_LAYOUT_H
