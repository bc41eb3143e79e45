#ifndef BASE_WAYLAND_SESSION_BUS_H
#define BASE_WAYLAND_SESSION_BUS_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sd_bus;
struct sd_bus_message;

namespace base::wayland {

// The socket a session bus address names, when it is one this product connects to: a single
// "unix:path=" address (with at most a "guid=" beside it) naming an absolute path without "."
// or ".." in it. Every other transport is refused: "unixexec:" has the bus library run a
// program, "tcp:" and the rest reach places a user's session bus never is. Nothing, with
// |reason| (when given) saying why, for an address that is refused.
std::optional<std::string> sessionBusSocket(std::string_view address,
                                            std::string* reason = nullptr);

// Why |address| is not taken as the session bus of a user whose runtime folder is
// |runtime_dir|: it must name a socket (sessionBusSocket) that lies directly in that folder.
// Empty when it is taken. Looks at the text alone; the folder's owner is for the user's own
// process to check (runtimeFolderRefusal).
std::string sessionBusRefusal(std::string_view address, std::string_view runtime_dir);

// Why |runtime_dir| is not the calling process's own runtime folder: it must be a folder (not a
// link) that the process's real user owns and no other user may enter. Empty when it is.
std::string runtimeFolderRefusal(const std::string& runtime_dir);

// Opens a connection of the caller's own to the session bus at |address| (empty: that of
// DBUS_SESSION_BUS_ADDRESS, else the socket "bus" of XDG_RUNTIME_DIR), where the compositor's
// services are asked. The address must be one sessionBusSocket() takes (a refusal is logged
// naming it, -EINVAL), and the caller must be wholly one user: a process whose real and
// effective ids differ is refused (-EPERM), since the bus library would act with the real ones.
// The connection may be called when this returns: a bus that does not take it within a few
// seconds fails it (-ETIMEDOUT, logged), and each of its calls waits as long for its answer
// unless the caller sets another limit.
// 0 with |*bus| the caller's to unref, or a negative errno with |*bus| null.
int openSessionBus(const std::string& address, sd_bus** bus);

// Reads the a{sv} dictionary at |message|'s cursor, the shape in which the compositor's services
// pass their properties and parameters. Each key goes to |on_entry| with the cursor on its
// variant; |on_entry| reads the variant whole and answers true, or answers false to have it
// skipped. False when the message does not hold such a dictionary there or |on_entry| could not
// read; the cursor is then somewhere inside it.
bool readProperties(sd_bus_message* message, const std::function<bool(const char* key)>& on_entry);

} // namespace base::wayland

#endif // BASE_WAYLAND_SESSION_BUS_H
