#ifndef HOST_AGENT_LAUNCHER_H
#define HOST_AGENT_LAUNCHER_H

#include "host/service/session_process_util.h"

#include <cstdint>
#include <filesystem>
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

// Starts the agent of |kind| in |session_id|, told to connect to |channel_id|; none (logged) on
// failure. The desktop agent is not started in a Wayland session whose desktop it cannot
// serve (waylandRefusal()): |refusal|, when given, then says why, for whoever waits on the agent.
// Closing the returned handle leaves the agent running.
std::optional<AgentProcessInfo> startAgent(AgentKind kind, uint32_t session_id,
                                           const std::wstring& channel_id,
                                           std::string* refusal = nullptr);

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
