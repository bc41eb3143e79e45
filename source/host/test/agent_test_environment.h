#ifndef HOST_TEST_AGENT_TEST_ENVIRONMENT_H
#define HOST_TEST_AGENT_TEST_ENVIRONMENT_H

#include "base/command_line.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/login_session_win.h"
#include "host/clipboard_session_process.h"
#include "host/desktop_session_process.h"

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

namespace host::test {

// What a test needs to have the service start the fake agents for real: a login session of
// nobody (kSessionId) in a session table of the test's own, a pipe folder every user reaches,
// and the service's command line, without "process" (the system service) unless asked for.
// The service starts |desktop_agent| (the fake desktop agent unless given). The command line and
// the agent program are put back as they were when the object goes.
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
        DesktopSessionProcess::setFilePathForTesting(desktop_agent);
        ClipboardSessionProcess::setFilePathForTesting(fakeClipboardAgentPath());

        // Where the agent's user can reach what the service gives it.
        ::chmod(root_.path().c_str(), 0755);

        base::CommandLine::init();
        base::CommandLine* command_line = base::CommandLine::forCurrentProcess();
        saved_command_line_ = *command_line;
        if (process_mode)
            command_line->appendSwitch(L"process");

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
        *base::CommandLine::forCurrentProcess() = saved_command_line_;
        DesktopSessionProcess::setFilePathForTesting({});
        ClipboardSessionProcess::setFilePathForTesting({});
    }

    // The fake desktop agent built beside the host's tests.
    static std::filesystem::path fakeDesktopAgentPath();
    // The fake clipboard agent built beside the host's tests.
    static std::filesystem::path fakeClipboardAgentPath();

    bool isReady() const { return written_ && !root_.path().empty() && !ipc_.path().empty(); }

    static uid_t nobodyUid()
    {
        const passwd* entry = ::getpwnam("nobody");
        return entry ? entry->pw_uid : 65534;
    }

private:
    base::test::ScratchDir root_;
    base::test::ScopedEnvironmentVariable root_variable_;
    base::test::ScopedIpcDirectory ipc_;
    base::CommandLine saved_command_line_;
    bool written_ = false;
};

} // namespace host::test

#endif // HOST_TEST_AGENT_TEST_ENVIRONMENT_H
