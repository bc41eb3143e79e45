#ifndef BASE_DESKTOP_X11_X11_MONITOR_LAYOUT_H
#define BASE_DESKTOP_X11_X11_MONITOR_LAYOUT_H

#include "base/desktop/monitor_layout.h"

#include <memory>
#include <string>

namespace base::x11 {

class Connection;

// The XRandR monitors of an X screen in the server's order (the whole root window, "screen",
// when it lists none), on a connection of its own. A monitor's id is its index in that order;
// every monitor is drawn at the screen's "Xft.dpi" (else 96).
class X11MonitorLayout final : public MonitorLayout
{
public:
    // Null when the display cannot be opened.
    static std::unique_ptr<X11MonitorLayout> create(const std::string& display_name);
    ~X11MonitorLayout() final;

    std::optional<std::vector<DesktopMonitor>> monitors() final;
    Rect desktopRect() final;
    // The pixmap format of the screen's default depth.
    uint32_t bitsPerPixel() final;

private:
    explicit X11MonitorLayout(std::unique_ptr<Connection> connection);

    std::unique_ptr<Connection> connection_;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_MONITOR_LAYOUT_H
