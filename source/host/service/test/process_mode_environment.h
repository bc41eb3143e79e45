#ifndef HOST_TEST_PROCESS_MODE_ENVIRONMENT_H
#define HOST_TEST_PROCESS_MODE_ENVIRONMENT_H

#include "base/ipc/test/ipc_test_util.h"
#include "base/test/scoped_command_line.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/login_session_win.h"
#include "host/service/agent_launcher.h"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace host::test {

// Where the service finds the session and its agents meet it, for a benchmark: a root, a pipe
// folder and a session table of its own, in which this user's session |session_id| shows
// |display|. The service runs as a plain process ("process"), so the agents it starts (the given
// programs) run as this user, as under a host in process mode. Everything is put back when the
// object goes.
class ProcessModeEnvironment
{
public:
    ProcessModeEnvironment(uint32_t session_id, const std::string& display,
                           const std::filesystem::path& desktop_agent,
                           const std::filesystem::path& clipboard_agent)
    {
        command_line_.get().appendSwitch(L"process");
        setAgentProgramForTesting(AgentKind::DESKTOP, desktop_agent);
        setAgentProgramForTesting(AgentKind::CLIPBOARD, clipboard_agent);

        base::win::LoginSession session;
        session.id = session_id;
        session.uid = ::geteuid();
        session.connect_state = base::win::WTSActive;
        session.display = display;
        ready_ = base::win::writeSessionTable({session});
    }

    ~ProcessModeEnvironment()
    {
        setAgentProgramForTesting(AgentKind::DESKTOP, {});
        setAgentProgramForTesting(AgentKind::CLIPBOARD, {});
    }

    bool isReady() const { return ready_; }

private:
    base::test::ScratchDir root_;
    base::test::ScopedEnvironmentVariable root_variable_{"ORVINTA_ROOT", root_.path()};
    // Directly under /tmp: a socket's path must fit a socket address (108 bytes), and a
    // benchmark's temporary folder nests deep enough to leave too little room for a channel's id.
    base::test::ScopedIpcDirectory ipc_;
    base::test::ScopedCommandLine command_line_;
    bool ready_ = false;

    ProcessModeEnvironment(const ProcessModeEnvironment&) = delete;
    ProcessModeEnvironment& operator=(const ProcessModeEnvironment&) = delete;
};

} // namespace host::test

#endif // HOST_TEST_PROCESS_MODE_ENVIRONMENT_H
