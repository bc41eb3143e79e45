/*
 * Walks a D-Bus a{sv} dictionary and hands each key to a callback while the message stands at that
 * key's value.
 */
#include "base/wayland/bus_properties.h"

#include <systemd/sd-bus.h>

namespace base::wayland {

bool readProperties(sd_bus_message* message, const std::function<bool(const char* key)>& on_entry)
{
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return false;
    for (;;)
    {
        const int entered = sd_bus_message_enter_container(message, 'e', "sv");
        if (entered < 0)
            return false;
        // Zero means the array has no further entry.
        if (entered == 0)
            break;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0)
            return false;
        // An entry can be left only once its value is consumed: a callback returning true must
        // have read the whole variant.
        if (!on_entry(key) && sd_bus_message_skip(message, "v") < 0)
            return false;
        if (sd_bus_message_exit_container(message) < 0)
            return false;
    }
    return sd_bus_message_exit_container(message) >= 0;
}

} // namespace base::wayland
