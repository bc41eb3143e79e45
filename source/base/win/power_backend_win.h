#ifndef BASE_WIN_POWER_BACKEND_WIN_H
#define BASE_WIN_POWER_BACKEND_WIN_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The system's power and session actions: shut down, reboot, log a session off, disconnect it,
// lock it, and the one-shot boot into safe mode. Each order goes to one of two backends, chosen
// at the order:
// - logind's manager on the system bus (PowerOff, Reboot, TerminateSession, LockSession,
//   SetRebootToBootLoaderEntry), whenever org.freedesktop.login1 has an owner there. Under a
//   relocated root (ORVINTA_ROOT set: a test or staging tree) only a bus named by
//   DBUS_SYSTEM_BUS_ADDRESS is asked, never the machine's own;
// - otherwise the recording backend, which appends each order as one line to
//   "$ORVINTA_ROOT/var/lib/orvinta/power-orders", does nothing else, and says why in the log.
// ORVINTA_POWER_BACKEND=logind or =recording forces one of them.
//
// Failures, refusals by logind (polkit) included, answer false with errno and the thread's last
// error set; the bus's error text is logged.

namespace base::win {

// The current session (logoffSession).
inline constexpr uint32_t kCurrentSession = 0xFFFFFFFF;

// Shuts the computer down or restarts it, as the system's shutdown call with no message: the
// calling thread's token (its impersonation token, else the process's) must have the shutdown
// privilege enabled (errno EPERM otherwise). |reason| is the shutdown reason code.
bool initiateSystemShutdownEx(uint32_t timeout_seconds, bool force_apps_closed, bool reboot,
                              uint32_t reason);

// Logs |session_id| (kCurrentSession: the caller's session) off.
bool logoffSession(uint32_t session_id, bool wait);

// Disconnects |session_id| from its terminal; the session goes on running. A local login session
// has no terminal to let go of: logind locks it, so that it runs on and only its user gets back in.
bool disconnectSession(uint32_t session_id, bool wait);

// Locks the session of the calling process.
bool lockWorkStation();

// Asks the boot loader to start its safe-mode entry once at the next boot (enable), or withdraws
// that request when it is still pending (disable). Through logind, the entry is the first of
// BootLoaderEntries whose id names a rescue, recovery or safe-mode boot; when the boot loader
// takes no one-shot entry or has no such entry, enable logs so and answers false (ENOENT or
// EOPNOTSUPP). The recording backend leaves the record to the boot configuration editor and
// answers true.
bool setSafeModeBootEntry(bool enable);

// The recording backend's file, and the orders it holds, one per line:
//   "shutdown<TAB>timeout=<s><TAB>force=<0|1><TAB>reason=0x<8 hex digits>" (and "reboot...")
//   "logoff<TAB>session=<id><TAB>wait=<0|1>" (and "disconnect...")
//   "lock<TAB>session=<id>"
std::filesystem::path recordedPowerOrdersPath();
std::vector<std::string> recordedPowerOrders();

} // namespace base::win

#endif // BASE_WIN_POWER_BACKEND_WIN_H
