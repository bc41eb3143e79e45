#ifndef BASE_WIN_SYSTEM_BUS_H
#define BASE_WIN_SYSTEM_BUS_H

#include <memory>
#include <string>

#include <systemd/sd-bus.h>

namespace base::win {

// The system bus as the platform layer reaches the machine's managers on it (logind, systemd).
// Each caller opens a connection of its own and uses it on one thread.
using SystemBus = std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)>;

// logind's service, its manager object and the manager's interface on the system bus.
inline constexpr char kLogindService[] = "org.freedesktop.login1";
inline constexpr char kLogindPath[] = "/org/freedesktop/login1";
inline constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

// The system bus (DBUS_SYSTEM_BUS_ADDRESS when set); null with |*error| (an errno) on failure.
SystemBus openSystemBus(int* error);

// True when |name| has an owner on a system bus this process may act through. Under a relocated
// root (ORVINTA_ROOT set: a test or staging tree) that is only a bus named by
// DBUS_SYSTEM_BUS_ADDRESS, never the machine's own. Otherwise false with |*why_not| saying why, in
// words for the log.
bool systemBusServiceRuns(const char* name, std::string* why_not);

// "<error name>: <message>" of a failed call, or the system text of |result| (a negative errno)
// when the bus gave no error.
std::string busErrorText(const sd_bus_error& error, int result);

} // namespace base::win

#endif // BASE_WIN_SYSTEM_BUS_H
