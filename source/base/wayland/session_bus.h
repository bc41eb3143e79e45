#ifndef BASE_WAYLAND_SESSION_BUS_H
#define BASE_WAYLAND_SESSION_BUS_H

#include <functional>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace base::wayland {

// Opens a connection of the caller's own to the session bus at |address| (empty: that of
// DBUS_SESSION_BUS_ADDRESS), where the compositor's services are asked. 0 with |*bus| the caller's
// to unref, or a negative errno with |*bus| null.
int openSessionBus(const std::string& address, sd_bus** bus);

// Reads the a{sv} dictionary at |message|'s cursor, the shape in which the compositor's services
// pass their properties and parameters. Each key goes to |on_entry| with the cursor on its
// variant; |on_entry| reads the variant whole and answers true, or answers false to have it
// skipped. False when the message does not hold such a dictionary there or |on_entry| could not
// read; the cursor is then somewhere inside it.
bool readProperties(sd_bus_message* message, const std::function<bool(const char* key)>& on_entry);

} // namespace base::wayland

#endif // BASE_WAYLAND_SESSION_BUS_H
