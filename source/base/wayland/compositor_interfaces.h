#ifndef BASE_WAYLAND_COMPOSITOR_INTERFACES_H
#define BASE_WAYLAND_COMPOSITOR_INTERFACES_H

#include <optional>
#include <string>
#include <vector>

namespace base::wayland {

// The services of GNOME's compositor that the Wayland desktop is driven through: the remote
// desktop (input, clipboard), the screen cast (pictures) and the display configuration
// (monitors). Other compositors (wlroots-based ones, KDE's) offer none of them.
inline constexpr const char* kCompositorServices[] = {
    "org.gnome.Mutter.RemoteDesktop",
    "org.gnome.Mutter.ScreenCast",
    "org.gnome.Mutter.DisplayConfig",
};

// The services of kCompositorServices that have no owner on the session bus at |bus_address|
// (empty: DBUS_SESSION_BUS_ADDRESS's); nothing after a log line when the bus cannot be reached.
// One round trip per service; used on any thread, on a connection of its own.
std::optional<std::vector<std::string>> missingCompositorServices(const std::string& bus_address);

// The log line that refuses a Wayland desktop lacking |missing|, naming each service.
std::string refusalLine(const std::vector<std::string>& missing);

} // namespace base::wayland

#endif // BASE_WAYLAND_COMPOSITOR_INTERFACES_H
