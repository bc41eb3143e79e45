/*
 * Opens connections to the D-Bus system bus, asks whether a name has an owner there, and puts
 * failed calls into words. systemBusServiceRuns opens a connection through openSystemBus for its
 * one question and drops it on return. sd-bus reports failure as a negative errno, so the sign is
 * turned before systemErrorText gets it.
 */
#include "base/win/system_bus.h"

#include <cstdlib>

#include "base/logging.h"

namespace base::win {

namespace {

using MessagePointer = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

bool variableSet(const char* name)
{
    // A variable set to an empty string counts as unset.
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

SystemBus openSystemBus(int* error)
{
    sd_bus* bus = nullptr;
    const int result = sd_bus_open_system(&bus);
    *error = result < 0 ? -result : 0;
    return SystemBus(result < 0 ? nullptr : bus, &sd_bus_flush_close_unref);
}

bool systemBusServiceRuns(const char* name, std::string* why_not)
{
    if (variableSet("ORVINTA_ROOT") && !variableSet("DBUS_SYSTEM_BUS_ADDRESS"))
    {
        *why_not = "a relocated root never acts through the machine's own system bus";
        return false;
    }
    int error = 0;
    SystemBus bus = openSystemBus(&error);
    if (!bus)
    {
        *why_not = "no system bus: " + systemErrorText(static_cast<uint32_t>(error));
        return false;
    }
    sd_bus_message* reply = nullptr;
    const int result =
        sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name);
    MessagePointer reply_owner(result < 0 ? nullptr : reply, &sd_bus_message_unref);
    int owned = 0;
    // NameHasOwner can succeed and still answer false, so the call, the read and the value are
    // tested in turn. sd-bus stores a "b" in an int, hence the type of |owned|.
    if (result < 0 || sd_bus_message_read(reply, "b", &owned) < 0 || !owned)
    {
        *why_not = std::string(name) + " is not on the system bus";
        return false;
    }
    return true;
}

std::string busErrorText(const sd_bus_error& error, int result)
{
    if (error.name || error.message)
    {
        return std::string(error.name ? error.name : "") + ": " +
               (error.message ? error.message : "no message");
    }
    return systemErrorText(static_cast<uint32_t>(-result));
}

} // namespace base::win
