/*
 * Tells whether a Wayland desktop can be served by asking the session bus, name by name, who owns
 * each entry of kCompositorServices, and words the log line for a desktop that lacks some. An
 * empty list means that every name has an owner, while no list means that the bus gave no complete
 * answer, so a caller must keep the two apart.
 */
#include "base/wayland/compositor_interfaces.h"

#include "base/logging.h"
#include "base/wayland/session_bus.h"
#include "base/win/system_bus.h"

#include <systemd/sd-bus.h>

namespace base::wayland {

std::optional<std::vector<std::string>> missingCompositorServices(const std::string& bus_address)
{
    sd_bus* bus = nullptr;
    int result = openSessionBus(bus_address, &bus);
    const std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owner(
        bus, &sd_bus_flush_close_unref);
    if (result < 0)
    {
        LOG(WARNING) << "The session bus cannot be reached to look for the compositor's services: "
                     << systemErrorText(static_cast<uint32_t>(-result));
        return std::nullopt;
    }

    std::vector<std::string> missing;
    for (const char* service : kCompositorServices)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // NameHasOwner only looks the name up and does not start the service. One failed question
        // discards the names gathered so far, since a partial list would pass for a complete one.
        result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                    service);
        int has_owner = 0;
        if (result >= 0)
            result = sd_bus_message_read(reply, "b", &has_owner);
        // The reply is still null when the call itself failed, which the unref accepts. The error
        // must live on until its text is in the log.
        sd_bus_message_unref(reply);
        if (result < 0)
        {
            LOG(WARNING) << "The session bus does not say whether " << service
                         << " runs: " << win::busErrorText(error, result);
            sd_bus_error_free(&error);
            return std::nullopt;
        }
        sd_bus_error_free(&error);
        if (!has_owner)
            missing.emplace_back(service);
    }
    return missing;
}

std::string refusalLine(const std::vector<std::string>& missing)
{
    std::string names;
    for (const std::string& service : missing)
        names += (names.empty() ? "" : ", ") + service;
    return "This Wayland desktop offers no " + names +
           " on its session bus: only GNOME's compositor (mutter) is served on Wayland, not "
           "wlroots-based or KDE compositors; the session gets no desktop agent";
}

} // namespace base::wayland
