#ifndef BASE_WIN_POWER_BACKEND_WIN_H
#define BASE_WIN_POWER_BACKEND_WIN_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The system's power and session actions: shut down, reboot, log a session off, lock it. They go
// to a backend chosen once per process by the environment variable "ORVINTA_POWER_BACKEND":
// - "logind": logind's manager over the system bus (PowerOff, Reboot, TerminateSession,
//   LockSession); the only backend that acts on the machine, used only when asked for;
// - anything else, or unset: the recording backend, which appends each order as one line to
//   "$ORVINTA_ROOT/var/lib/orvinta/power-orders" and does nothing else (tests and CI).
//
// Failures answer false with errno and the thread's last error set.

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

// Disconnects |session_id| from its terminal; the session goes on running.
bool disconnectSession(uint32_t session_id, bool wait);

// Locks the session of the calling process.
bool lockWorkStation();

// The recording backend's file, and the orders it holds, one per line:
//   "shutdown<TAB>timeout=<s><TAB>force=<0|1><TAB>reason=0x<8 hex digits>" (and "reboot...")
//   "logoff<TAB>session=<id><TAB>wait=<0|1>" (and "disconnect...")
//   "lock<TAB>session=<id>"
std::filesystem::path recordedPowerOrdersPath();
std::vector<std::string> recordedPowerOrders();

} // namespace base::win

#endif // BASE_WIN_POWER_BACKEND_WIN_H
