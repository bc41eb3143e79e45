#include "host/service/session_process_util.h"

#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/test/ipc_test_listeners.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/test/fake_logind.h"
#include "base/test/headless_mutter.h"
#include "base/test/log_capture.h"
#include "base/test/private_dbus.h"
#include "base/test/scratch_dir.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/win/login_session_win.h"
#include "base/wayland/compositor_interfaces.h"
#include "base/win/session_environment_win.h"
#include "host/service/agent_launcher.h"
#include "host/service/test/agent_test_environment.h"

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
#include <string>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;
using test::AgentTestEnvironment;

// Starts an agent and answers its pid and uid; none on failure.
using StartAgent = std::function<std::optional<std::pair<pid_t, uid_t>>(
    uint32_t session_id, const std::wstring& channel_id)>;
using UserOf = std::function<std::optional<uint32_t>(uint32_t session_id)>;

struct TestedAgent
{
    const char* name;
    // The agent's program as the test environment has staged it.
    const fs::path& (AgentTestEnvironment::*program)() const;
    StartAgent start;
    UserOf user_of;
};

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

std::vector<std::string> procEntries(pid_t pid, const char* name)
{
    std::vector<std::string> entries;
    std::istringstream stream(base::test::readProcFile(pid, name));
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
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        files.push_back(fs::read_symlink(entry.path(), error).string());
    return files;
}

uid_t processUid(pid_t pid)
{
    std::istringstream status(base::test::readProcFile(pid, "status"));
    std::string line;
    while (std::getline(status, line))
    {
        if (line.starts_with("Uid:"))
            return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    return static_cast<uid_t>(-1);
}

class SessionProcessTest : public ::testing::Test
{
protected:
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
    const int stray = ::open(stray_path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(stray, 0);

    for (const TestedAgent& agent : kAgents)
    {
        SCOPED_TRACE(agent.name);
        base::test::CollectingDelegate server_delegate;
        base::IpcServer server;
        const std::wstring channel_id = base::IpcServer::createUniqueId();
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
        EXPECT_EQ(server_delegate.channels[0]->peerProcessId(), static_cast<uint32_t>(pid));
        EXPECT_EQ(processUid(pid), AgentTestEnvironment::nobodyUid());

        const fs::path program = (environment.*agent.program)();
        EXPECT_EQ(procEntries(pid, "cmdline"),
                  (std::vector<std::string>{program.string(),
                                            "--channel_id=" + base::utf8FromWide(channel_id)}));

        std::vector<std::string> environ = procEntries(pid, "environ");
        std::sort(environ.begin(), environ.end());
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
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

        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), -10);
        const std::vector<std::string> files = openFiles(pid);
        EXPECT_EQ(std::count(files.begin(), files.end(), stray_path), 0);
        EXPECT_EQ(std::count(files.begin(), files.end(), "/dev/null"), 3);

        server_delegate.channels.clear();
    }
    ::close(stray);
}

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
            base::test::LogCapture log;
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
    std::ofstream(good) << "#!/bin/sh\n";
    ::chmod(good.c_str(), 0755);

    struct Case
    {
        const char* name;
        std::function<std::string()> make;
        bool trusted;
    };
    const uid_t nobody = AgentTestEnvironment::nobodyUid();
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
             EXPECT_EQ(::chown(path.c_str(), nobody, static_cast<gid_t>(-1)), 0);
             ::chmod(path.c_str(), 0755);
             return path;
         },
         false},
        {"a link to a good one",
         [&]() {
             const std::string path = scratch.file("link");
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

// Starts |environment| ("NAME=value" words) as the whole environment of a sleeping process, the
// leader of a session, and waits until env has made way for sleep: until then the leader's
// environment is the test's.
std::unique_ptr<base::test::TestProcess> startLeader(const std::vector<std::string>& environment)
{
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"/bin/sleep", "600"});
    std::unique_ptr<base::test::TestProcess> leader = base::test::TestProcess::start(argv);
    for (int i = 0; leader && i < 1000; ++i)
    {
        std::string name;
        std::ifstream("/proc/" + std::to_string(leader->pid()) + "/comm") >> name;
        if (name == "sleep")
            break;
        ::usleep(10000);
    }
    return leader;
}

// A Wayland session is known by logind's type or by WAYLAND_DISPLAY in its processes, whatever
// DISPLAY says: GNOME on Wayland names Xwayland's display, where the agent would see a black root
// window and drive no Wayland window. Without a session bus to reach the compositor through, it
// gets no desktop agent, with one line that says why; an X session is taken.
TEST(WaylandSessionTest, AWaylandSessionIsRefusedWhateverDisplaySays)
{
    std::unique_ptr<base::test::FakeLogind> logind = base::test::FakeLogind::start();
    if (!logind)
        GTEST_SKIP()
            << "needs a private mount namespace (root, outside a chroot), dbus-daemon and dbusmock";

    struct Case
    {
        const char* name;
        const char* type;
        const char* display; // logind's
        std::vector<std::string> leader_environment;
        bool refused;
    };
    const Case cases[] = {
        {"3", "wayland", "", {"WAYLAND_DISPLAY=wayland-1"}, true},
        // GNOME on Wayland: Xwayland's display beside the compositor's.
        {"4", "wayland", "", {"WAYLAND_DISPLAY=wayland-2", "DISPLAY=:42"}, true},
        // A compositor started from a console login: logind knows no display, its processes do.
        {"5", "tty", "", {"WAYLAND_DISPLAY=wayland-3", "DISPLAY=:44"}, true},
        {"6", "x11", ":43", {}, false},
        {"7", "x11", "", {"DISPLAY=:45"}, false},
    };
    const uid_t nobody = test::AgentTestEnvironment::nobodyUid();
    std::vector<std::unique_ptr<base::test::TestProcess>> leaders;
    for (const Case& test_case : cases)
    {
        pid_t leader = 0;
        if (!test_case.leader_environment.empty())
        {
            leaders.push_back(startLeader(test_case.leader_environment));
            ASSERT_TRUE(leaders.back());
            leader = leaders.back()->pid();
        }
        ASSERT_TRUE(logind->addSession(
            base::test::FakeLogind::Session{test_case.name, nobody, "nobody", false, test_case.type,
                                            test_case.display, "", leader}));
    }

    const std::string result = logind->runInside([&] {
        std::string out;
        for (const Case& test_case : cases)
        {
            const bool refused = isWaylandSession(std::stoul(test_case.name));
            if (refused != test_case.refused)
                out += std::string(test_case.name) + (refused ? " refused\n" : " taken\n");
        }
        if (isWaylandSession(8))
            out += "an unknown session refused\n";
        base::test::LogCapture capture;
        if (startAgent(AgentKind::DESKTOP, 4, L"unused").has_value())
            out += "agent started\n";
        if (!capture.contains("Session 4 is a Wayland session the desktop agent cannot serve, and "
                              "it is not started: its desktop is a Wayland one, and it has no "
                              "session bus"))
        {
            out += "did not say why\n";
        }
        return out;
    });
    EXPECT_EQ(result, "");
}

// A Wayland session is served when its session bus offers GNOME's compositor services, and refused
// naming the ones missing otherwise (another compositor, or GNOME without them). The sessions are
// root's, whose test buses let root in; a user's bus is asked as that user.
TEST(WaylandSessionTest, ServedOnlyWithGnomesCompositorServices)
{
    std::unique_ptr<base::test::FakeLogind> logind = base::test::FakeLogind::start();
    if (!logind)
        GTEST_SKIP()
            << "needs a private mount namespace (root, outside a chroot), dbus-daemon and dbusmock";
    std::unique_ptr<base::test::PrivateDbus> gnome =
        base::test::PrivateDbus::start(base::test::PrivateDbus::Kind::kSession);
    std::unique_ptr<base::test::PrivateDbus> other =
        base::test::PrivateDbus::start(base::test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(gnome && other);
    for (const char* service : base::wayland::kCompositorServices)
    {
        std::string path = std::string("/") + service;
        std::replace(path.begin(), path.end(), '.', '/');
        ASSERT_TRUE(gnome->startMock(service, path, service));
        if (std::string_view(service) == "org.gnome.Mutter.DisplayConfig")
        {
            ASSERT_TRUE(other->startMock(service, path, service));
        }
    }

    struct Case
    {
        const char* name;
        std::string bus;
        const char* refusal; // empty: served
    };
    const Case cases[] = {
        {"3", gnome->address(), ""},
        {"4", other->address(),
         "This Wayland desktop offers no org.gnome.Mutter.RemoteDesktop, "
         "org.gnome.Mutter.ScreenCast on its session bus"},
        {"5", "unix:path=/nonexistent/bus",
         "its desktop is a Wayland one, and its session bus (unix:path=/nonexistent/bus) cannot"},
    };
    std::vector<std::unique_ptr<base::test::TestProcess>> leaders;
    for (const Case& test_case : cases)
    {
        leaders.push_back(startLeader({"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:42",
                                       "DBUS_SESSION_BUS_ADDRESS=" + test_case.bus}));
        ASSERT_TRUE(leaders.back());
        ASSERT_TRUE(logind->addSession(base::test::FakeLogind::Session{
            test_case.name, 0, "root", false, "wayland", "", "", leaders.back()->pid()}));
    }

    const std::string result = logind->runInside([&] {
        std::string out;
        for (const Case& test_case : cases)
        {
            const std::string refusal = waylandRefusal(std::stoul(test_case.name));
            const bool want_served = std::string_view(test_case.refusal).empty();
            if (want_served ? !refusal.empty() : !refusal.starts_with(test_case.refusal))
                out += std::string(test_case.name) + ": '" + refusal + "'\n";
        }
        // A session nobody knows is none of this check's business.
        if (!waylandRefusal(8).empty())
            out += "an unknown session refused\n";
        return out;
    });
    EXPECT_EQ(result, "");
}

// The services are asked as the session's user on a thread of its own: a session bus of root's
// (dbus-daemon's own session rules) lets in no other user and refuses nobody, and the process keeps
// its own identity for the next ask.
TEST(WaylandSessionTest, TheBusIsAskedAsTheSessionsUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to ask as another user";
    base::test::ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string address = "unix:path=" + scratch.file("bus");
    std::unique_ptr<base::test::TestProcess> daemon = base::test::TestProcess::start(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address});
    ASSERT_TRUE(daemon);
    for (int i = 0; i < 500 && !std::filesystem::exists(scratch.file("bus")); ++i)
        ::usleep(10000);

    EXPECT_FALSE(missingCompositorServicesAs(test::AgentTestEnvironment::nobodyUid(), address));
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(
        missingCompositorServicesAs(0, address),
        (std::vector<std::string>{"org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast",
                                  "org.gnome.Mutter.DisplayConfig"}));
}

// GNOME's compositor run headless, as a GNOME session on Wayland runs it, gives its clients
// WAYLAND_DISPLAY and DISPLAY (Xwayland's). A session it leads, whether logind names its type or
// not, is a Wayland session read with Xwayland's display, and its desktop is served through the
// compositor's services, which the real mutter offers. (root's sessions: the test's bus is root's.)
TEST(WaylandSessionTest, GnomeOnWaylandWithXwaylandIsServedThroughItsCompositor)
{
    std::unique_ptr<base::test::HeadlessMutter> mutter = base::test::HeadlessMutter::start();
    if (!mutter)
        GTEST_SKIP() << "needs mutter and Xwayland (scripts/setup.sh)";
    std::unique_ptr<base::test::FakeLogind> logind = base::test::FakeLogind::start();
    if (!logind)
        GTEST_SKIP()
            << "needs a private mount namespace (root, outside a chroot), dbus-daemon and dbusmock";
    ASSERT_GT(mutter->xwaylandPid(), 0) << mutter->log();

    using Session = base::test::FakeLogind::Session;
    ASSERT_TRUE(
        logind->addSession(Session{"3", 0, "root", true, "wayland", "", "", mutter->clientPid()}));
    ASSERT_TRUE(logind->addSession(
        Session{"4", 0, "root", false, "unspecified", "", "", mutter->clientPid()}));

    const std::string x_display = mutter->xDisplay();
    const std::string wayland_display = mutter->waylandDisplay();
    const std::string result = logind->runInside([&] {
        std::string out;
        for (uint32_t id : {3u, 4u})
        {
            base::win::LoginSession session;
            if (!base::win::queryLoginSession(id, &session))
                return std::string("no session ") + std::to_string(id);
            const base::win::SessionEnvironment environment =
                base::win::sessionEnvironment(session, base::win::xauthorityCopyFolder());
            if (environment.display != x_display)
                out += std::to_string(id) + " reads display '" + environment.display + "'\n";
            if (environment.wayland_display != wayland_display)
                out += std::to_string(id) + " reads '" + environment.wayland_display + "'\n";
            if (!isWaylandSession(id))
                out += std::to_string(id) + " taken for an X session\n";
            if (const std::string refusal = waylandRefusal(id); !refusal.empty())
                out += std::to_string(id) + " refused: " + refusal + "\n";
        }
        return out;
    });
    EXPECT_EQ(result, "") << mutter->log();
}

} // namespace
} // namespace host
