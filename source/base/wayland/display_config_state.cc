/*
 * Walks the reply's array one struct at a time, appending each entry only once its struct is read
 * to the end, so a failure midway leaves the earlier entries in the caller's vector.
 */
#include "base/wayland/display_config_state.h"

#include <systemd/sd-bus.h>

namespace base::wayland {

bool readLogicalMonitors(sd_bus_message* reply, std::vector<LogicalMonitor>* logical_monitors)
{
    if (sd_bus_message_enter_container(reply, 'a', "(iiduba(ssss)a{sv})") < 0)
        return false;
    for (;;)
    {
        const int entered = sd_bus_message_enter_container(reply, 'r', "iiduba(ssss)a{sv}");
        if (entered < 0)
            return false;
        if (entered == 0)
            break;
        LogicalMonitor logical;
        // sd-bus writes a 'b' as an int; a bool here would be overrun.
        int primary = 0;
        if (sd_bus_message_read(reply, "iidub", &logical.x, &logical.y, &logical.scale,
                                &logical.transform, &primary) < 0 ||
            sd_bus_message_enter_container(reply, 'a', "(ssss)") < 0)
        {
            return false;
        }
        logical.primary = primary != 0;
        for (;;)
        {
            // These point into the message's own memory, so the connector is copied below; the
            // other three are read only to move the cursor on.
            const char* connector = nullptr;
            const char* vendor = nullptr;
            const char* product = nullptr;
            const char* serial = nullptr;
            const int read =
                sd_bus_message_read(reply, "(ssss)", &connector, &vendor, &product, &serial);
            if (read < 0)
                return false;
            if (read == 0)
                break;
            logical.connectors.emplace_back(connector);
        }
        // The properties must be skipped first: sd-bus refuses to leave a struct with members
        // unread.
        if (sd_bus_message_exit_container(reply) < 0 || sd_bus_message_skip(reply, "a{sv}") < 0 ||
            sd_bus_message_exit_container(reply) < 0)
        {
            return false;
        }
        logical_monitors->push_back(std::move(logical));
    }
    return sd_bus_message_exit_container(reply) >= 0;
}

} // namespace base::wayland
