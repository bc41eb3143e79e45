// Mutter's display configuration service and the part of its GetCurrentState reply that more than
// one reader needs: the logical monitors and the connectors each one shows.

#ifndef BASE_WAYLAND_DISPLAY_CONFIG_STATE_H
#define BASE_WAYLAND_DISPLAY_CONFIG_STATE_H

#include <cstdint>
#include <string>
#include <vector>

struct sd_bus_message;

namespace base::wayland {

inline constexpr char kDisplayConfigName[] = "org.gnome.Mutter.DisplayConfig";
inline constexpr char kDisplayConfigPath[] = "/org/gnome/Mutter/DisplayConfig";
inline constexpr char kDisplayConfigInterface[] = "org.gnome.Mutter.DisplayConfig";

// One area of the desktop and the monitors (by connector) that show it.
struct LogicalMonitor
{
    int32_t x = 0;
    int32_t y = 0;
    double scale = 1;
    uint32_t transform = 0;
    bool primary = false;
    std::vector<std::string> connectors;
};

// Reads the logical monitors of a GetCurrentState reply, its a(iiduba(ssss)a{sv}), at |reply|'s
// cursor, appending them to |logical_monitors|. False when the reply does not hold them there.
bool readLogicalMonitors(sd_bus_message* reply, std::vector<LogicalMonitor>* logical_monitors);

} // namespace base::wayland

#endif // BASE_WAYLAND_DISPLAY_CONFIG_STATE_H
