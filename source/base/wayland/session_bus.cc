#include "base/wayland/session_bus.h"

#include <systemd/sd-bus.h>

namespace base::wayland {

int openSessionBus(const std::string& address, sd_bus** bus)
{
    *bus = nullptr;
    if (address.empty())
        return sd_bus_open_user(bus);
    int result = sd_bus_new(bus);
    if (result >= 0 && (result = sd_bus_set_address(*bus, address.c_str())) >= 0 &&
        (result = sd_bus_set_bus_client(*bus, 1)) >= 0)
    {
        result = sd_bus_start(*bus);
    }
    if (result < 0)
        *bus = sd_bus_unref(*bus);
    return result < 0 ? result : 0;
}

bool readProperties(sd_bus_message* message, const std::function<bool(const char* key)>& on_entry)
{
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return false;
    for (;;)
    {
        const int entered = sd_bus_message_enter_container(message, 'e', "sv");
        if (entered < 0)
            return false;
        if (entered == 0)
            break;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0)
            return false;
        if (!on_entry(key) && sd_bus_message_skip(message, "v") < 0)
            return false;
        if (sd_bus_message_exit_container(message) < 0)
            return false;
    }
    return sd_bus_message_exit_container(message) >= 0;
}

} // namespace base::wayland
