#ifndef BASE_X11_MONITORS_H
#define BASE_X11_MONITORS_H

#include "base/desktop/rect.h"
#include "base/x11/connection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace base::x11 {

// One XRandR monitor: the part of the root window that one screen shows.
struct Monitor
{
    std::string name;
    Rect rect;
    // The physical size; 0 when the server does not know it.
    int32_t width_mm = 0;
    int32_t height_mm = 0;
    bool primary = false;
    // The RandR outputs that show it; none for a monitor set up without an output.
    std::vector<XId> outputs;
};

// The name of the one monitor that stands for the whole root window.
inline constexpr char kRootMonitorName[] = "screen";

// The monitors of the connection's screen in the server's order (a round trip each call). When
// the server has no XRandR 1.5 or lists no monitor, the whole root window, named "screen" and
// primary.
// Empty only when the connection is broken.
std::vector<Monitor> queryMonitors(Connection* connection);

} // namespace base::x11

#endif // BASE_X11_MONITORS_H
