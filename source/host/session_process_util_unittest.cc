/*
 * Tests starting agents for user sessions: which user they run as, what they inherit, and which
 * sessions and programs are refused. The agents are real processes that connect to an IPC server
 * in the test, and while that channel is open the helpers read their state from /proc. The table
 * kAgents runs the same test body for the desktop and the clipboard agent. AgentTestEnvironment
 * has to be ready before an agent is started. The Wayland test instead puts its sessions into a
 * fake logind and asks its questions inside it.
 */
#include "host/session_process_util.h"

#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/test/ipc_test_listeners.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/test/fake_logind.h"
#include "base/test/log_capture.h"
#include "base/test/scratch_dir.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "host/agent_launcher.h"
#include "host/test/agent_test_environment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace host {
namespace {

namespace fs = std::filesystem;
using test::AgentTestEnvironment;

// Starts an agent and answers its pid and uid; none on failure.
using StartAgent = std::function<std::optional<std::pair<pid_t, uid_t>>(
    uint32_t session_id, const std::wstring& channel_id)>;
using UserOf = std::function<std::optional<uint32_t>(uint32_t session_id)>;

// Puts both kinds of agent behind the same calls, so a test body can loop over them without
// knowing the kind.
struct TestedAgent
{
    // Shown by SCOPED_TRACE, to tell which agent a failure belongs to.
    const char* name;
    // The agent's program as the test environment has staged it.
    const fs::path& (AgentTestEnvironment::*program)() const;
    StartAgent start;
    // The user an agent would run as in a session, asked without starting one.
    UserOf user_of;
};

// The lambdas copy |kind| because they live on in kAgents after this call has returned.
TestedAgent testedAgent(const char* name, AgentKind kind,
                        const fs::path& (AgentTestEnvironment::*program)() const)
{
    return {name, program,
            [kind](uint32_t session_id,
                   const std::wstring& channel_id) -> std::optional<std::pair<pid_t, uid_t>> {
                std::optional<AgentProcessInfo> process = startAgent(kind, session_id, channel_id);
                if (!process)
                    return std::nullopt;
                return std::make_pair(process->process_id, process->user_id);
            },
            [kind](uint32_t session_id) { return agentUserIdForSession(kind, session_id); }};
}

// The fake agents; the test environment points the service at copies of them.
const TestedAgent kAgents[] = {
    testedAgent("desktop", AgentKind::DESKTOP, &AgentTestEnvironment::desktopAgent),
    testedAgent("clipboard", AgentKind::CLIPBOARD, &AgentTestEnvironment::clipboardAgent),
};

// Reads to the end of the stream instead of asking for a size, because files in /proc report a
// size of 0. The result is empty if the process has gone.
std::string readProcFile(pid_t pid, const std::string& name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Splits cmdline or environ, where a NUL ends each entry. The last NUL adds no empty entry: "a"
// NUL "b" NUL gives two entries, while an empty argument between two others is kept.
std::vector<std::string> procEntries(pid_t pid, const std::string& name)
{
    std::vector<std::string> entries;
    std::istringstream stream(readProcFile(pid, name));
    std::string entry;
    while (std::getline(stream, entry, '\0'))
        entries.push_back(entry);
    return entries;
}

// The files the descriptors of |pid| refer to.
std::vector<std::string> openFiles(pid_t pid)
{
    std::vector<std::string> files;
    std::error_code error;
    // With |error| a folder that cannot be opened gives an empty list instead of an exception, and
    // a link that cannot be read gives an empty path.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        files.push_back(fs::read_symlink(entry.path(), error).string());
    return files;
}

// The Uid line lists the real, effective, saved and file system ids. stoul skips the tab and stops
// after the first number, so this is the real uid.
uid_t processUid(pid_t pid)
{
    std::istringstream status(readProcFile(pid, "status"));
    std::string line;
    while (std::getline(status, line))
    {
        if (line.starts_with("Uid:"))
            return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    // No valid user has this id, so a comparison with an expected user fails if the process has
    // gone.
    return static_cast<uid_t>(-1);
}

class SessionProcessTest : public ::testing::Test
{
protected:
    // As a member of the fixture, the loop is built before the test body and destroyed after it,
    // so it outlives the servers and channels made there.
    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
};

TEST_F(SessionProcessTest, AgentsRunAsTheSessionUserWithAFreshStart)
{
    AgentTestEnvironment environment;
    ASSERT_TRUE(environment.isReady());

    // Must not reach the agent: a variable of ours and a descriptor without close-on-exec.
    base::test::ScopedEnvironmentVariable mark("ORVINTA_TEST_MARK", "inherited");
    base::test::ScratchDir scratch;
    const std::string stray_path = scratch.file("stray");
    // Opened without O_CLOEXEC on purpose: a plain exec would hand this descriptor on, so its
    // absence in the agent shows that the start closed it.
    const int stray = ::open(stray_path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(stray, 0);

    for (const TestedAgent& agent : kAgents)
    {
        SCOPED_TRACE(agent.name);
        // Declared before the server, so it is destroyed after it and the server's pointer to it
        // stays valid.
        base::test::CollectingDelegate server_delegate;
        base::IpcServer server;
        const std::wstring channel_id = base::IpcServer::createUniqueId();
        // The agent will connect as nobody and not as the user of this test, so the server is
        // given that uid before it starts.
        server.setPeerUid(AgentTestEnvironment::nobodyUid());
        ASSERT_TRUE(server.start(channel_id, &server_delegate));

        EXPECT_EQ(agent.user_of(AgentTestEnvironment::kSessionId),
                  AgentTestEnvironment::nobodyUid());
        const auto started = agent.start(AgentTestEnvironment::kSessionId, channel_id);
        ASSERT_TRUE(started);
        const auto [pid, uid] = *started;
        EXPECT_EQ(uid, AgentTestEnvironment::nobodyUid());

        // It runs until its pipe closes; meanwhile it shows how it was started.
        ASSERT_TRUE(base::test::runLoopUntil([&]() { return !server_delegate.channels.empty(); },
                                             std::chrono::seconds(20)));
        // The process that connected is the very one whose pid was reported, not a child or a
        // helper in between.
        EXPECT_EQ(server_delegate.channels[0]->peerProcessId(), static_cast<uint32_t>(pid));
        // The third look at the user: user_of foretold it, start reported it, and this is what the
        // kernel says.
        EXPECT_EQ(processUid(pid), AgentTestEnvironment::nobodyUid());

        // Calls the accessor the table holds for this agent; argument 0 must be exactly this path.
        const fs::path program = (environment.*agent.program)();
        EXPECT_EQ(procEntries(pid, "cmdline"),
                  (std::vector<std::string>{program.string(),
                                            "--channel_id=" + base::utf8FromWide(channel_id)}));

        // Both lists are sorted because the order of variables has no meaning. They are compared
        // whole, so ORVINTA_TEST_MARK or another extra variable makes the test fail.
        std::vector<std::string> environ = procEntries(pid, "environ");
        std::sort(environ.begin(), environ.end());
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // Home and shell come from the account entry, since they differ between systems. The two
        // ORVINTA_ variables read here must be set in the test's process: a std::string cannot be
        // made from a null pointer.
        std::vector<std::string> expected = {
            "DISPLAY=:99",
            std::string("HOME=") + nobody->pw_dir,
            "LOGNAME=nobody",
            "ORVINTA_IPC_DIR=" + std::string(std::getenv("ORVINTA_IPC_DIR")),
            "ORVINTA_ROOT=" + std::string(std::getenv("ORVINTA_ROOT")),
            "PATH=/usr/local/bin:/usr/bin:/bin",
            std::string("SHELL=") + nobody->pw_shell,
            "USER=nobody",
        };
        // Passed on to the agent if the test has them itself; one that is not set is not expected
        // either.
        std::vector<const char*> inherited = {"TMPDIR", "VELMORA_PYX_LOGS"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        inherited.insert(inherited.end(),
                         {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"});
#endif
        for (const char* name : inherited)
        {
            if (const char* value = std::getenv(name))
                expected.push_back(std::string(name) + "=" + value);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(environ, expected);

        // The nice value, where a negative number means a higher priority than the default of 0. A
        // failed call returns -1 and so cannot pass for -10.
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), -10);
        const std::vector<std::string> files = openFiles(pid);
        EXPECT_EQ(std::count(files.begin(), files.end(), stray_path), 0);
        // Standard input, output and error. This count also proves that the list could be read,
        // which the count of 0 above would not show.
        EXPECT_EQ(std::count(files.begin(), files.end(), "/dev/null"), 3);

        // Dropping the channel closes the pipe and so lets this agent end.
        server_delegate.channels.clear();
    }
    ::close(stray);
}

// In process mode the agents run as the service's own user. The server therefore gets no other
// peer uid, and the agents get --process ahead of the channel id.
TEST_F(SessionProcessTest, AgentsOfAProcessModeServiceRunAsItsUser)
{
    AgentTestEnvironment environment(/* process_mode= */ true);
    ASSERT_TRUE(environment.isReady());

    for (const TestedAgent& agent : kAgents)
    {
        SCOPED_TRACE(agent.name);
        base::test::CollectingDelegate server_delegate;
        base::IpcServer server;
        const std::wstring channel_id = base::IpcServer::createUniqueId();
        ASSERT_TRUE(server.start(channel_id, &server_delegate));

        EXPECT_EQ(agent.user_of(AgentTestEnvironment::kSessionId), ::geteuid());
        const auto started = agent.start(AgentTestEnvironment::kSessionId, channel_id);
        ASSERT_TRUE(started);
        ASSERT_TRUE(base::test::runLoopUntil([&]() { return !server_delegate.channels.empty(); },
                                             std::chrono::seconds(20)));
        EXPECT_EQ(processUid(started->first), ::geteuid());
        const std::vector<std::string> argv = procEntries(started->first, "cmdline");
        // An assertion, because the next lines index into the list.
        ASSERT_EQ(argv.size(), 3u);
        EXPECT_EQ(argv[1], "--process");
        EXPECT_EQ(argv[2], "--channel_id=" + base::utf8FromWide(channel_id));
    }
}

TEST_F(SessionProcessTest, SessionsWithoutAnAgentAreRefused)
{
    AgentTestEnvironment environment;
    ASSERT_TRUE(environment.isReady());

    struct Case
    {
        uint32_t session_id;
        const char* log;
    };
    // The first two ids have messages of their own. A session with no entry and one with an
    // unknown user share the message of the failed token query.
    const Case cases[] = {
        {0, "An attempt to start a process in an SERVICES session"},
        {0xFFFFFFFF, "An attempt to start a process in an INVALID session"},
        {77, "WTSQueryUserToken failed"},
        {AgentTestEnvironment::kUnknownUserSessionId, "WTSQueryUserToken failed"},
    };
    for (const TestedAgent& agent : kAgents)
    {
        for (const Case& test_case : cases)
        {
            SCOPED_TRACE(testing::Message() << agent.name << " " << test_case.session_id);
            // A new capture for each case, so a message from an earlier case cannot satisfy this
            // one.
            base::test::LogCapture log;
            // No server listens on this channel id; none is needed, as no agent may start.
            EXPECT_FALSE(agent.start(test_case.session_id, L"1.2.3"));
            EXPECT_TRUE(log.contains(test_case.log)) << log.text();
        }
    }
}

TEST_F(SessionProcessTest, OnlyProgramsThatOnlyRootMayChangeAreStarted)
{
    ASSERT_EQ(::geteuid(), 0u) << "the check applies to a service running as root";
    base::test::ScratchDir scratch;
    const std::string good = scratch.file("good");
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the mode changes and the copies are made.
    std::ofstream(good) << "#!/bin/sh\n";
    ::chmod(good.c_str(), 0755);

    struct Case
    {
        const char* name;
        // Creates the file when its case runs and returns its path. The lambdas refer to scratch,
        // good and nobody, which therefore have to outlive the table.
        std::function<std::string()> make;
        bool trusted;
    };
    const uid_t nobody = AgentTestEnvironment::nobodyUid();
    // Each bad file breaks a single rule: 0775 adds write access for the group, 0757 for others,
    // and the file of another user keeps the good mode 0755.
    const Case cases[] = {
        {"root's, 0755", [&]() { return good; }, true},
        {"group may write",
         [&]() {
             const std::string path = scratch.file("group");
             fs::copy_file(good, path);
             ::chmod(path.c_str(), 0775);
             return path;
         },
         false},
        {"others may write",
         [&]() {
             const std::string path = scratch.file("others");
             fs::copy_file(good, path);
             ::chmod(path.c_str(), 0757);
             return path;
         },
         false},
        {"another user's",
         [&]() {
             const std::string path = scratch.file("nobody");
             fs::copy_file(good, path);
             // A group of -1 leaves the group as it is, so only the owner differs from the good
             // file.
             EXPECT_EQ(::chown(path.c_str(), nobody, static_cast<gid_t>(-1)), 0);
             ::chmod(path.c_str(), 0755);
             return path;
         },
         false},
        {"a link to a good one",
         [&]() {
             const std::string path = scratch.file("link");
             // The target would pass by itself, so the refusal is due to the link.
             fs::create_symlink(good, path);
             return path;
         },
         false},
        {"a folder", [&]() { return scratch.path(); }, false},
        {"missing", [&]() { return scratch.file("missing"); }, false},
    };
    for (const Case& test_case : cases)
    {
        SCOPED_TRACE(test_case.name);
        EXPECT_EQ(isTrustedAgentProgram(test_case.make()), test_case.trusted);
    }
}

// A Wayland session without an X display gets no desktop agent, with one line that says why;
// an X session, or a Wayland session that also has an X display, is not refused.
TEST(WaylandSessionTest, OnlyAWaylandSessionWithoutXDisplayIsRefused)
{
    std::unique_ptr<base::test::FakeLogind> logind = base::test::FakeLogind::start();
    if (!logind)
        GTEST_SKIP()
            << "needs a private mount namespace (root, outside a chroot), dbus-daemon and dbusmock";

    // The leaders' environments: a Wayland compositor's, and one that also runs an X server.
    std::unique_ptr<base::test::TestProcess> wayland = base::test::TestProcess::start(
        {"/usr/bin/env", "-i", "WAYLAND_DISPLAY=wayland-1", "/bin/sleep", "600"});
    // The same kind of leader with DISPLAY added; that variable alone is to change the answer.
    std::unique_ptr<base::test::TestProcess> xwayland = base::test::TestProcess::start(
        {"/usr/bin/env", "-i", "WAYLAND_DISPLAY=wayland-2", "DISPLAY=:42", "/bin/sleep", "600"});
    ASSERT_TRUE(wayland && xwayland);
    // Until env has made way for sleep, the leaders' environments are the test's.
    auto comm = [](pid_t pid) {
        std::string name;
        std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
        return name;
    };
    // Waits up to 1000 times 10 ms, about 10 seconds, for both. env replaces itself with sleep
    // under the same pid, so the name in comm shows when the new environment is in place.
    for (int i = 0;
         i < 1000 && (comm(wayland->pid()) != "sleep" || comm(xwayland->pid()) != "sleep"); ++i)
        ::usleep(10000);

    const uid_t nobody = test::AgentTestEnvironment::nobodyUid();
    using Session = base::test::FakeLogind::Session;
    // Session 3 gives no X display and its leader has only WAYLAND_DISPLAY, so it is the one to be
    // refused.
    ASSERT_TRUE(logind->addSession(
        Session{"3", nobody, "nobody", true, "wayland", "", "", wayland->pid()}));
    // Also of type wayland and without a display of its own; only the environment of its leader,
    // with DISPLAY=:42, tells it from session 3.
    ASSERT_TRUE(logind->addSession(
        Session{"4", nobody, "nobody", false, "wayland", "", "", xwayland->pid()}));
    ASSERT_TRUE(logind->addSession(Session{"5", nobody, "nobody", false, "x11", ":43", "", 0}));

    const std::string result = logind->runInside([] {
        std::string out;
        // Session 6 was not added: an unknown session does not count as Wayland-only.
        for (uint32_t id : {3u, 4u, 5u, 6u})
            out += std::to_string(id) + (isWaylandOnlySession(id) ? " refused\n" : " taken\n");
        // Begins after the queries above, so only lines logged by startAgent can match.
        base::test::LogCapture capture;
        const bool started = startAgent(AgentKind::DESKTOP, 3, L"unused").has_value();
        out += started ? "agent started\n" : "no agent\n";
        if (capture.contains("Session 3 shows only a Wayland display: the desktop agent is not"
                             " started"))
            out += "said why\n";
        return out;
    });
    // The answers are compared as one text, so a failure shows all of them together.
    EXPECT_EQ(result, "3 refused\n4 taken\n5 taken\n6 taken\nno agent\nsaid why\n");
}

} // namespace
} // namespace host
