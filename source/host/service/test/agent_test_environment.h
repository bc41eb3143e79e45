#ifndef HOST_TEST_AGENT_TEST_ENVIRONMENT_H
#define HOST_TEST_AGENT_TEST_ENVIRONMENT_H

#include "base/ipc/test/ipc_test_util.h"
#include "base/test/scoped_command_line.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/staged_programs.h"
#include "base/win/login_session_win.h"
#include "host/service/agent_launcher.h"

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

namespace host::test {

// What a test needs to have the service start the fake agents for real: a login session of
// nobody (kSessionId) in a session table of the test's own, a pipe folder every user reaches,
// and the service's command line, without "process" (the system service) unless asked for.
// The service starts |desktop_agent| (the fake desktop agent unless given). Needs root to start
// the agents as nobody, who runs copies of the programs made by stage(): the build tree may be out
// of that user's reach. The command line and the agent program are put back as they were when the
// object goes.
class AgentTestEnvironment
{
public:
    static constexpr uint32_t kSessionId = 1;
    // A session whose user has no entry in the user database.
    static constexpr uint32_t kUnknownUserSessionId = 2;
    static constexpr uid_t kUnknownUid = 4242424;

    // |desktop_agent|: the program started as the desktop agent; |display|: the X display of the
    // session's user. The clipboard agent is the fake one; a test may point the service at another.
    explicit AgentTestEnvironment(
        bool process_mode = false,
        const std::filesystem::path& desktop_agent = fakeDesktopAgentPath(),
        const std::string& display = ":99")
        : root_variable_("ORVINTA_ROOT", root_.path())
    {
        desktop_agent_ = stage(desktop_agent);
        clipboard_agent_ = stage(fakeClipboardAgentPath());
        setAgentProgramForTesting(AgentKind::DESKTOP, desktop_agent_);
        setAgentProgramForTesting(AgentKind::CLIPBOARD, clipboard_agent_);
        setSessionBusCheckForTesting(stage(sessionBusCheckPath()));

        // Where the agent's user can reach what the service gives it.
        ::chmod(root_.path().c_str(), 0755);

        if (process_mode)
            command_line_.get().appendSwitch(L"process");

        base::win::LoginSession session;
        session.id = kSessionId;
        session.uid = nobodyUid();
        session.connect_state = base::win::WTSActive;
        session.display = display;
        base::win::LoginSession unknown;
        unknown.id = kUnknownUserSessionId;
        unknown.uid = kUnknownUid;
        unknown.connect_state = base::win::WTSDisconnected;
        written_ = base::win::writeSessionTable({session, unknown});
    }

    ~AgentTestEnvironment()
    {
        setAgentProgramForTesting(AgentKind::DESKTOP, {});
        setAgentProgramForTesting(AgentKind::CLIPBOARD, {});
        setAgentProgramForTesting(AgentKind::FILES, {});
        setSessionBusCheckForTesting({});
    }

    // The fake desktop agent built beside the host's tests.
    static std::filesystem::path fakeDesktopAgentPath();
    // The fake clipboard agent built beside the host's tests.
    static std::filesystem::path fakeClipboardAgentPath();
    // The program that asks a session's bus, as built (the environment points the service at a
    // copy of it).
    static std::filesystem::path sessionBusCheckPath();

    // The copies of the agents the environment points the service at first.
    const std::filesystem::path& desktopAgent() const { return desktop_agent_; }
    const std::filesystem::path& clipboardAgent() const { return clipboard_agent_; }

    // A copy of |program| that the session's user may run; empty on failure (logged), which
    // also makes the environment not ready.
    std::filesystem::path stage(const std::filesystem::path& program)
    {
        std::filesystem::path staged = programs_.stage(program);
        staged_ = staged_ && !staged.empty();
        return staged;
    }

    bool isReady() const
    {
        return written_ && staged_ && !root_.path().empty() && !ipc_.path().empty();
    }

    static uid_t nobodyUid()
    {
        const passwd* entry = ::getpwnam("nobody");
        return entry ? entry->pw_uid : 65534;
    }

private:
    base::test::StagedPrograms programs_;
    bool staged_ = true;
    std::filesystem::path desktop_agent_;
    std::filesystem::path clipboard_agent_;
    base::test::ScratchDir root_;
    base::test::ScopedEnvironmentVariable root_variable_;
    base::test::ScopedIpcDirectory ipc_;
    // Put back (or removed) when the environment goes, so that the tests after it see no
    // service mode of this one's.
    base::test::ScopedCommandLine command_line_;
    bool written_ = false;
};

} // namespace host::test

#endif // HOST_TEST_AGENT_TEST_ENVIRONMENT_H
