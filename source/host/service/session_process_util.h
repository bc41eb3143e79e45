#ifndef HOST_SESSION_PROCESS_UTIL_H
#define HOST_SESSION_PROCESS_UTIL_H

#include "base/win/scoped_handle.h"
#include "base/win/session_environment_win.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the agent launcher (host/agent_launcher.h) builds on: the service's own tokens, the
// agent's command line and the start of an agent program as the session's user.

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// True when the service runs as a plain process (switch "process", or no command line at all,
// which is how shared-memory names are chosen too) rather than as the system service.
bool isProcessMode();

// A primary copy of the service's own token with |access|. Failures are logged.
bool copyProcessToken(uint32_t access, base::win::ScopedHandle* token);

// A copy of the service's own token with the trusted-computing-base privilege enabled, to act
// with while the session token is made. Failures are logged.
bool createPrivilegedToken(base::win::ScopedHandle* token);

// Makes the token an agent runs with in |session_id|. Failures are logged.
using SessionTokenFunction = bool (*)(uint32_t session_id, base::win::ScopedHandle* token);

// An agent program that runs.
struct AgentProcessInfo
{
    base::win::ScopedHandle process;
    pid_t process_id = -1;
    uid_t user_id = static_cast<uid_t>(-1);
};

// The program |file_name| in the folder of the running program; empty (logged) when that folder
// is unknown.
std::filesystem::path agentFilePath(std::string_view file_name);

// Whether the service may start |program|: a service running as root starts only a regular file
// owned by root that neither its group nor others may write, since whoever can change it would
// run code as any user whose session gets an agent. Refusals are logged.
bool isTrustedAgentProgram(const std::filesystem::path& program);

// Starts |program| in |session_id| with the agent's command line: the switch "process" when the
// service has it, |mode_switch| unless null, then "channel_id" with |channel_id|. The agent's
// environment takes |environment|, the session's as readSessionForAgent() read it; null reads the
// session now, which blocks (tests). Refuses the invalid and the services session. Failures are
// logged.
std::optional<AgentProcessInfo> startAgentProcess(
    uint32_t session_id, const std::wstring& channel_id, const std::filesystem::path& program,
    SessionTokenFunction create_session_token, const wchar_t* mode_switch = nullptr,
    const base::win::SessionEnvironment* environment = nullptr);

// True when |session_id| is a Wayland session: logind names its type "wayland", or its processes
// name WAYLAND_DISPLAY, whatever DISPLAY says: the only X display of a Wayland desktop is
// Xwayland's, which GNOME sets DISPLAY to, whose root window is black and whose input reaches no
// Wayland window, so such a desktop is served through its compositor. False for an unknown
// session.
bool isWaylandSession(uint32_t session_id);

// How long a session's bus is given to say which of GNOME's compositor services it offers: a bus
// that has not answered by then is one whose desktop cannot be served.
inline constexpr std::chrono::milliseconds kSessionBusCheckTimeLimit{3000};

// Why the desktop of |session_id| cannot be shown and controlled: empty for an X session, an
// unknown one, and a Wayland session whose session bus offers GNOME's compositor services (which
// the desktop agent serves it through); else the words naming what the Wayland desktop lacks.
//
// The service never reaches the bus itself: the address comes from the user's processes. Only a
// "unix:path=" socket directly in the session's runtime folder is taken; any other is refused
// without being used. The bus is asked by a program (orvinta-bus-check beside the running
// program) run wholly as the session's user, with nothing of the service's environment, and
// killed at kSessionBusCheckTimeLimit (and reaped then, or by the reaper once a tracer lets it
// go). Blocks until then: call it on no thread that serves anyone else (checkWaylandDesktop does
// not block).
std::string waylandRefusal(uint32_t session_id);

// What the service learns of a login session for an agent's start.
struct SessionFacts
{
    // The session's environment; empty for an unknown session.
    base::win::SessionEnvironment environment;
    // Only when the desktop was asked about: why it cannot be shown and controlled
    // (waylandRefusal()); empty when it can.
    std::string refusal;
    // Why the session could not be read at all (no thread could start for it); empty otherwise.
    std::string failure;
};

// Reads |session_id| for an agent's start without blocking: its environment, and with
// |check_desktop| whether its desktop can be served. |done| gets the facts in a task of
// |task_runner|; inside this call only when no thread can start for it (with the failure).
//
// A session is read on a thread of its own, one at a time: whoever asks while a read is under way
// or waiting is answered by the next read. The reads of one session start at most 8 at once, then
// one every 250 ms. A read takes a bounded amount of the session's processes
// (base/win/session_environment_win.h) and a bus check up to kSessionBusCheckTimeLimit; a check
// process held past its limit by a tracer is left to the reaper, and the session gets no other
// check until it has been reaped. So nothing one user's processes do slows the service for another.
//
// When the task runner no longer runs tasks, |done| is destroyed on that thread without being
// called: it must hold nothing that has to go on the task runner's thread.
void readSessionForAgent(uint32_t session_id, bool check_desktop,
                         std::shared_ptr<base::TaskRunner> task_runner,
                         std::function<void(const SessionFacts& facts)> done);

// waylandRefusal() without blocking, through readSessionForAgent(): |done| gets the refusal, or
// the failure to read the session.
void checkWaylandDesktop(uint32_t session_id, std::shared_ptr<base::TaskRunner> task_runner,
                         std::function<void(const std::string& refusal)> done);

// The program that asks a session's bus and the time it is given, instead of the installed one
// and kSessionBusCheckTimeLimit; an empty |program| puts the installed one back. For tests.
void setSessionBusCheckForTesting(const std::filesystem::path& program,
                                  std::chrono::milliseconds time_limit = kSessionBusCheckTimeLimit);

// The user an agent made by |create_session_token| runs as in |session_id|; none (logged) when
// it could not be started there.
std::optional<uint32_t> agentUserId(uint32_t session_id, SessionTokenFunction create_session_token);

} // namespace host

#endif // HOST_SESSION_PROCESS_UTIL_H
