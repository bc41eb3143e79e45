#ifndef BASE_WAYLAND_DISPLAY_CONFIG_MONITORS_H
#define BASE_WAYLAND_DISPLAY_CONFIG_MONITORS_H

#include "base/desktop/monitor_layout.h"

#include "base/threading/thread_checker.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace base::wayland {

// The monitors of GNOME's compositor as its display configuration service states them: each
// monitor that shows part of the desktop, named by its connector ("Meta-0", "HDMI-1"), where it
// lies on the desktop, its current mode's size in the desktop's pixels, its scale, and which is
// primary. Asked afresh at each call (one bus round trip), so a changed layout shows at once.
//
// Threads: made, used and destroyed on one thread; it owns its own connection to the session bus,
// which nothing else touches.
class DisplayConfigMonitors final : public MonitorLayout
{
public:
    // |bus_address| empty: the session bus of DBUS_SESSION_BUS_ADDRESS. Null after a log line
    // when the bus cannot be reached; a bus without the service gives an object whose calls
    // answer nothing.
    static std::unique_ptr<DisplayConfigMonitors> create(const std::string& bus_address = {});
    ~DisplayConfigMonitors() override;

    std::optional<std::vector<DesktopMonitor>> monitors() override;
    Rect desktopRect() override;

    // The id a monitor has in every facility of this desktop: made from its connector's name
    // alone, so it stays while the connector shows, and another object gives the same one.
    static int64_t monitorId(std::string_view connector);

    // The monitors of a GetCurrentState reply (u, a((ssss)a(siiddada{sv})a{sv}),
    // a(iiduba(ssss)a{sv}), a{sv}) read from its start; nothing after a log line when the reply
    // does not read as one.
    static std::optional<std::vector<DesktopMonitor>> parseCurrentState(sd_bus_message* reply);

private:
    explicit DisplayConfigMonitors(sd_bus* bus) : bus_(bus) {}

    sd_bus* bus_;
    [[no_unique_address]] ThreadChecker thread_checker_;

    DisplayConfigMonitors(const DisplayConfigMonitors&) = delete;
    DisplayConfigMonitors& operator=(const DisplayConfigMonitors&) = delete;
};

} // namespace base::wayland

#endif // BASE_WAYLAND_DISPLAY_CONFIG_MONITORS_H
