#ifndef BASE_DESKTOP_X11_X11_MONITOR_LAYOUT_H
#define BASE_DESKTOP_X11_X11_MONITOR_LAYOUT_H

#include "base/desktop/monitor_layout.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace base::x11 {

class Connection;

// The XRandR monitors of an X screen in the server's order (the whole root window, "screen",
// when it lists none), on a connection of its own. A monitor's id is its index in that order;
// every monitor is drawn at the screen's "Xft.dpi" (else 96).
//
// The root window's rectangle and the pointer's button map are kept, so that the input thread,
// which asks for both at every injected event, costs the server no request and itself no system
// call. They are read again after the server announces a change (RRScreenChangeNotify,
// MappingNotify), after a change made by an X11DisplayModes of this process, and after
// forgetDesktopRect(). The server's news comes in with the replies of this layout's requests, and
// where none are made, with a look at the socket at most every kNewsInterval. That look leaves a
// server that went away to the next request: until a caller forgets them (it met the loss
// elsewhere) or a request of the layout finds it, the kept values are answered.
class X11MonitorLayout final : public MonitorLayout
{
public:
    // How stale a kept value can be after the server announced a change, on a layout that is
    // only asked for kept values.
    static constexpr std::chrono::milliseconds kNewsInterval{100};

    // Null when the display cannot be opened.
    static std::unique_ptr<X11MonitorLayout> create(const std::string& display_name);
    ~X11MonitorLayout() final;

    std::optional<std::vector<DesktopMonitor>> monitors() final;
    // The root window's, which holds every monitor.
    Rect desktopRect() final;
    void forgetDesktopRect() final;
    // Whether the pointer's button map gives the first physical button the third's meaning.
    bool buttonsSwapped() final;
    // The pixmap format of the screen's default depth.
    uint32_t bitsPerPixel() final;

private:
    explicit X11MonitorLayout(std::unique_ptr<Connection> connection);

    // Forgets what the news since the last call makes stale: a change made by the process's
    // display modes, and the server's events already read (and, once per kNewsInterval, those
    // waiting on the socket).
    void takeNews();
    // Handles the events Xlib has read, without reading more.
    void handleQueuedEvents();

    std::unique_ptr<Connection> connection_;
    std::optional<Rect> desktop_rect_;
    std::optional<bool> buttons_swapped_;
    // X11DisplayModes::changesMade() when the kept values were last checked against it.
    uint64_t changes_made_ = 0;
    std::chrono::steady_clock::time_point last_look_;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_MONITOR_LAYOUT_H
