#ifndef HOST_AGENT_LAUNCHER_H
#define HOST_AGENT_LAUNCHER_H

#include "host/service/session_process_util.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Starts the agents in a login session, as the session's user (as the service's own user when
// the service runs as a plain process), with the pipe each is to connect to on its command line.

namespace host {

// The agents the service starts in a login session.
enum class AgentKind
{
    // Dorsk: shows the session's screen and drives its input.
    DESKTOP,
    // Skevi: reads and sets the session user's clipboard.
    CLIPBOARD,
    // Skevi in its file mode: runs the file requests of the session's remote file managers. It
    // is never started for a session of root: files are not served with the rights of the system.
    FILES
};

// What checkAgentSession() answers: why the agent may not start (empty: it may), and the
// session's environment for its start.
using AgentSessionChecked = std::function<void(const std::string& refusal,
                                               const base::win::SessionEnvironment& environment)>;

// Decides whether the agent of |kind| may be started in |session_id| and reads the session for
// its start (readSessionForAgent()), without blocking: |done| gets the answer in a task of
// |task_runner|. The desktop agent is refused in a Wayland session whose desktop it cannot serve
// (checkWaylandDesktop()), with one ERROR line saying why; any agent is refused when the session
// cannot be read.
void checkAgentSession(AgentKind kind, uint32_t session_id,
                       std::shared_ptr<base::TaskRunner> task_runner, AgentSessionChecked done);

// Starts the agent of |kind| in |session_id|, told to connect to |channel_id|, with the session's
// |environment| as checkAgentSession() read it (null: read now, which blocks; tests); none (logged)
// on failure. Whether the session may have it at all is checkAgentSession()'s to say, first.
// Closing the returned handle leaves the agent running.
std::optional<AgentProcessInfo> startAgent(
    AgentKind kind, uint32_t session_id, const std::wstring& channel_id,
    const base::win::SessionEnvironment* environment = nullptr);

// The program startAgent() starts for |kind|: the one set for testing, else the agent beside the
// running program; empty (logged) when that folder is unknown.
std::filesystem::path agentProgram(AgentKind kind);

// Makes |program| the agent of |kind| that startAgent() starts, for tests that run another agent
// program than the one beside them; empty goes back to the agent beside the running program. Not
// while agents start.
void setAgentProgramForTesting(AgentKind kind, const std::filesystem::path& program);

// The user the agent of |kind| runs as in |session_id|; none (logged) when it cannot start there.
std::optional<uint32_t> agentUserIdForSession(AgentKind kind, uint32_t session_id);

} // namespace host

#endif // HOST_AGENT_LAUNCHER_H
