#include "host/service/session_process_util.h"

#include "base/desktop/desktop_backend.h"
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
#include "base/test/silent_listener.h"
#include "base/test/staged_programs.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/user_processes.h"
#include "base/win/login_session_win.h"
#include "base/wayland/compositor_interfaces.h"
#include "base/wayland/wayland_desktop_backend.h"
#include "base/win/session_environment_win.h"
#include "host/service/agent_launcher.h"
#include "host/service/test/agent_test_environment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

// The service's mode is read from the process's command line, or its absence; a test's
// environment leaves both as it found them, so the sessions of later tests are not taken for a
// system service's.
TEST(AgentTestEnvironmentTest, LeavesTheServiceModeAsItFoundIt)
{
    const bool before = isProcessMode();
    for (bool process_mode : {false, true})
    {
        SCOPED_TRACE(process_mode);
        {
            test::AgentTestEnvironment environment(process_mode);
            EXPECT_EQ(isProcessMode(), process_mode);
        }
        EXPECT_EQ(isProcessMode(), before);
    }
}
using base::test::SilentListener;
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
    // A copy of the good one named |name|, of |owner| with |mode|.
    auto copy = [&](const char* name, uid_t owner, mode_t mode) {
        return [&scratch, &good, name, owner, mode]() {
            std::string path = scratch.file(name);
            fs::copy_file(good, path);
            EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
            ::chmod(path.c_str(), mode);
            return path;
        };
    };
    const uid_t nobody = AgentTestEnvironment::nobodyUid();
    const Case cases[] = {
        {"root's, 0755", [&]() { return good; }, true},
        {"group may write", copy("group", 0, 0775), false},
        {"others may write", copy("others", 0, 0757), false},
        {"another user's", copy("nobody", nobody, 0755), false},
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

// A user who runs many processes with environments of the largest size and connects its
// application again and again slows nobody else: another user's session is answered within a
// second meanwhile, and the user's own reads each take a bounded part of those processes.
TEST_F(SessionProcessTest, AUsersLargeEnvironmentsSlowNoOtherSession)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give processes a login session of their own";
    base::test::ScratchDir root;
    base::test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
    // Some 200 MiB of environments, shared pages as a user's forks share them.
    std::unique_ptr<base::test::UserProcesses> processes = base::test::UserProcesses::start(
        AgentTestEnvironment::nobodyUid(),
        base::test::UserProcesses::largeEnvironment(size_t{1000} * 1024), 200, {});
    ASSERT_TRUE(processes);

    const uint32_t flooding = processes->sessionId();
    // Another user's session, whose display the session layer names.
    constexpr uint32_t kOther = 4000000001u;
    base::win::LoginSession flooding_session;
    flooding_session.id = flooding;
    flooding_session.uid = AgentTestEnvironment::nobodyUid();
    flooding_session.connect_state = base::win::WTSActive;
    base::win::LoginSession other_session;
    other_session.id = kOther;
    other_session.uid = 0;
    other_session.connect_state = base::win::WTSActive;
    other_session.display = ":98";
    ASSERT_TRUE(base::win::writeSessionTable({flooding_session, other_session}));

    // The application connects ten times, each asking for the desktop and the clipboard agent.
    int flooding_answers = 0;
    constexpr int kConnects = 10;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnects; ++i)
    {
        for (AgentKind kind : {AgentKind::DESKTOP, AgentKind::CLIPBOARD})
        {
            checkAgentSession(kind, flooding, loop_.taskRunner(),
                              [&](const std::string&, const base::win::SessionEnvironment&) {
                                  ++flooding_answers;
                              });
        }
    }
    std::optional<std::chrono::steady_clock::duration> other_took;
    std::string other_display;
    checkAgentSession(
        AgentKind::DESKTOP, kOther, loop_.taskRunner(),
        [&](const std::string& refusal, const base::win::SessionEnvironment& environment) {
            EXPECT_EQ(refusal, "");
            other_display = environment.display;
            other_took = std::chrono::steady_clock::now() - start;
        });
    ASSERT_TRUE(
        base::test::runLoopUntil([&] { return other_took.has_value(); }, std::chrono::seconds(60)));
    EXPECT_LT(*other_took, std::chrono::seconds(1));
    EXPECT_EQ(other_display, ":98");
    // Each of the user's starts is answered too, at the rate its session is read at.
    EXPECT_TRUE(base::test::runLoopUntil([&] { return flooding_answers == 2 * kConnects; },
                                         std::chrono::seconds(30)));
}

// A session is read on a thread of its own; when no thread can start, every agent start and
// desktop check waiting for it is refused at once, saying so, instead of waiting for nothing.
TEST(SessionReadTest, NoThreadForTheReadIsARefusalThatSaysSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to become a user whose thread limit holds";
    // In a child of its own, as a user that may start no process or thread.
    const pid_t child = ::fork();
    if (child == 0)
    {
        const rlimit none = {0, 0};
        const uid_t nobody = AgentTestEnvironment::nobodyUid();
        if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(2);
        std::string desktop;
        std::string clipboard;
        checkWaylandDesktop(4000000002u, nullptr,
                            [&](const std::string& refusal) { desktop = refusal; });
        checkAgentSession(AgentKind::CLIPBOARD, 4000000002u, nullptr,
                          [&](const std::string& refusal, const base::win::SessionEnvironment&) {
                              clipboard = refusal;
                          });
        const std::string want = "its login session cannot be read: a thread cannot start: ";
        ::_exit(desktop.starts_with(want) && clipboard.starts_with(want) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    const std::optional<int> status = base::test::waitForChildExit(child, std::chrono::seconds(30));
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Points the service at |program| to ask sessions' buses, for the object's life.
class ScopedSessionBusCheck
{
public:
    explicit ScopedSessionBusCheck(const fs::path& program,
                                   std::chrono::milliseconds time_limit = kSessionBusCheckTimeLimit)
    {
        setSessionBusCheckForTesting(program, time_limit);
    }
    ~ScopedSessionBusCheck() { setSessionBusCheckForTesting({}); }

    ScopedSessionBusCheck(const ScopedSessionBusCheck&) = delete;
    ScopedSessionBusCheck& operator=(const ScopedSessionBusCheck&) = delete;
};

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

// Each test asks the session layer through a fake logind of its own, to which it adds its sessions,
// each of a user and led by a sleeping process with the environment the session's processes show.
class WaylandSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logind_ = base::test::FakeLogind::start();
        if (!logind_)
        {
            GTEST_SKIP() << "needs a private mount namespace (root, outside a chroot), dbus-daemon "
                            "and dbusmock";
        }
    }

    // Adds session |name| of |uid|'s user, of logind's |type| and |display|; without |environment|
    // the session has no leader.
    bool addSession(const char* name, uid_t uid, const std::vector<std::string>& environment,
                    const char* type = "wayland", const char* display = "")
    {
        pid_t leader = 0;
        if (!environment.empty())
        {
            leaders_.push_back(startLeader(environment));
            if (!leaders_.back())
                return false;
            leader = leaders_.back()->pid();
        }
        const passwd* user = ::getpwuid(uid);
        return user && logind_->addSession(base::test::FakeLogind::Session{
                           name, uid, user->pw_name, false, type, display, "", leader});
    }

    std::unique_ptr<base::test::FakeLogind> logind_;

private:
    std::vector<std::unique_ptr<base::test::TestProcess>> leaders_;
};

// A Wayland session is known by logind's type or by WAYLAND_DISPLAY in its processes, whatever
// DISPLAY says: GNOME on Wayland names Xwayland's display, where the agent would see a black root
// window and drive no Wayland window. Without a session bus to reach the compositor through, it
// gets no desktop agent, with one line that says why; an X session is taken.
TEST_F(WaylandSessionTest, AWaylandSessionIsRefusedWhateverDisplaySays)
{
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
    for (const Case& test_case : cases)
    {
        ASSERT_TRUE(addSession(test_case.name, AgentTestEnvironment::nobodyUid(),
                               test_case.leader_environment, test_case.type, test_case.display));
    }

    const std::string result = logind_->runInside([&] {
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
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        std::optional<std::string> refusal;
        checkAgentSession(AgentKind::DESKTOP, 4, loop.taskRunner(),
                          [&](const std::string& answer, const base::win::SessionEnvironment&) {
                              refusal = answer;
                          });
        if (!base::test::runLoopUntil([&] { return refusal.has_value(); }) || refusal->empty())
            out += "agent allowed\n";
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
// naming the ones missing otherwise (another compositor, or GNOME without them), or naming the bus
// that cannot be asked. The sessions are root's, whose test buses let root in; each names its bus
// as a socket of its own runtime folder (a link to the test's bus).
TEST_F(WaylandSessionTest, ServedOnlyWithGnomesCompositorServices)
{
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
    ScopedSessionBusCheck check(AgentTestEnvironment::sessionBusCheckPath());

    base::test::ScratchDir scratch;
    auto runtimeFolder = [&](const std::string& name) {
        const std::string folder = scratch.file(name);
        return ::mkdir(folder.c_str(), 0700) == 0 ? folder : std::string();
    };
    const std::string gnome_runtime = runtimeFolder("gnome");
    const std::string other_runtime = runtimeFolder("other");
    const std::string empty_runtime = runtimeFolder("empty");
    ASSERT_FALSE(gnome_runtime.empty() || other_runtime.empty() || empty_runtime.empty());
    const std::string gnome_bus = gnome->linkInto(gnome_runtime);
    const std::string other_bus = other->linkInto(other_runtime);
    ASSERT_FALSE(gnome_bus.empty() || other_bus.empty());

    struct Case
    {
        const char* name;
        std::string runtime;
        std::string bus;
        std::string refusal; // empty: served
    };
    const Case cases[] = {
        {"3", gnome_runtime, gnome_bus, ""},
        {"4", other_runtime, other_bus,
         "This Wayland desktop offers no org.gnome.Mutter.RemoteDesktop, "
         "org.gnome.Mutter.ScreenCast on its session bus"},
        {"5", empty_runtime, "unix:path=" + empty_runtime + "/bus",
         "its desktop is a Wayland one, and its session bus (unix:path=" + empty_runtime +
             "/bus) cannot be asked"},
        // The test's own bus, reachable but not in the session's runtime folder.
        {"6", empty_runtime, gnome->address(),
         "its desktop is a Wayland one, and its session bus address (" + gnome->address() +
             ") is refused: its socket is not in the session's runtime folder"},
    };
    for (const Case& test_case : cases)
    {
        ASSERT_TRUE(addSession(
            test_case.name, 0,
            {"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:42", "XDG_RUNTIME_DIR=" + test_case.runtime,
             "DBUS_SESSION_BUS_ADDRESS=" + test_case.bus}));
    }

    const std::string result = logind_->runInside([&] {
        std::string out;
        for (const Case& test_case : cases)
        {
            const std::string refusal = waylandRefusal(std::stoul(test_case.name));
            const bool want_served = test_case.refusal.empty();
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

// Which Wayland sessions need GNOME's services is the registrations' word: a session whose desktop
// a backend without that need names is taken on a bus that lacks them; without such a
// registration, or naming GNOME's, the same session is refused as before.
TEST_F(WaylandSessionTest, ARegisteredCompositorsSessionNeedsNoGnomeServices)
{
    std::unique_ptr<base::test::PrivateDbus> other =
        base::test::PrivateDbus::start(base::test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(other);
    ScopedSessionBusCheck check(AgentTestEnvironment::sessionBusCheckPath());
    base::test::ScratchDir scratch;
    const std::string runtime = scratch.file("other");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const std::string bus = other->linkInto(runtime);
    ASSERT_FALSE(bus.empty());
    for (const char* name : {"3", "4"})
    {
        ASSERT_TRUE(addSession(name, 0,
                               {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + runtime,
                                "DBUS_SESSION_BUS_ADDRESS=" + bus,
                                std::string("XDG_CURRENT_DESKTOP=") +
                                    (name == std::string_view("3") ? "sway" : "ubuntu:GNOME")}));
    }

    const std::string result = logind_->runInside([&] {
        std::string out;
        auto note = [&out](const char* when, uint32_t session, bool refused) {
            out += std::string(when) + " " + std::to_string(session) +
                   (refused ? ": refused\n" : ": served\n");
        };
        const base::DesktopBackend::Factory factory =
            [](const base::DesktopSessionVariables&) -> std::shared_ptr<base::DesktopBackend> {
            return nullptr;
        };
        note("unregistered", 3, !waylandRefusal(3).empty());
        base::DesktopBackend::registerBackend(
            {base::wayland::WaylandDesktopBackend::kRegistrationName,
             base::DesktopKind::WAYLAND,
             {"GNOME"},
             true,
             factory});
        base::DesktopBackend::registerBackend(
            {"other", base::DesktopKind::WAYLAND, {"sway"}, false, factory});
        note("registered", 3, !waylandRefusal(3).empty());
        note("registered", 4, !waylandRefusal(4).empty());
        return out;
    });
    EXPECT_EQ(result,
              "unregistered 3: refused\n"
              "registered 3: served\n"
              "registered 4: refused\n");
}

// The bus address comes from the user's own processes: root never hands one to the bus library.
// One a user's session names that is no socket of its runtime folder (a program to run, a TCP
// port, an abstract socket, a socket elsewhere) refuses the desktop agent with one line naming
// it, and nothing it names is run or reached.
TEST_F(WaylandSessionTest, AddressesAUserNamesAreNeverReachedByRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, which the check guards";
    const uid_t nobody = AgentTestEnvironment::nobodyUid();
    base::test::StagedPrograms programs;
    ScopedSessionBusCheck check(programs.stage(AgentTestEnvironment::sessionBusCheckPath()));

    // Everything here is within nobody's reach, as a user's own things would be.
    base::test::ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string runtime = scratch.file("runtime");
    const std::string elsewhere = scratch.file("elsewhere");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    const std::string marker = scratch.file("ran-as-root");
    const std::string script = elsewhere + "/bus.sh";
    std::ofstream(script) << "#!/bin/sh\nid > '" << marker << "'\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    uint16_t port = 0;
    const std::string abstract_name = "orvinta-session-bus-" + std::to_string(::getpid());
    std::unique_ptr<SilentListener> tcp = SilentListener::tcp(&port);
    std::unique_ptr<SilentListener> abstract = SilentListener::abstract(abstract_name);
    std::unique_ptr<SilentListener> other = SilentListener::atPath(elsewhere + "/bus");
    ASSERT_TRUE(tcp && abstract && other);

    const std::pair<const char*, std::string> cases[] = {
        {"3", "unixexec:path=" + script},
        {"4", "unixexec:path=/bin/sh,argv1=" + script},
        {"5", "tcp:host=127.0.0.1,port=" + std::to_string(port)},
        {"6", "unix:abstract=" + abstract_name},
        {"7", "unix:path=" + elsewhere + "/bus"},
        {"8", "unix:path=" + runtime + "/../elsewhere/bus"},
    };
    for (const auto& [name, address] : cases)
    {
        ASSERT_TRUE(addSession(name, nobody,
                               {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + runtime,
                                "DBUS_SESSION_BUS_ADDRESS=" + address}));
    }

    const std::string result = logind_->runInside([&] {
        std::string out;
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        for (const auto& [name, address] : cases)
        {
            base::test::LogCapture capture;
            std::optional<std::string> refusal;
            checkAgentSession(AgentKind::DESKTOP, std::stoul(name), loop.taskRunner(),
                              [&](const std::string& answer, const base::win::SessionEnvironment&) {
                                  refusal = answer;
                              });
            if (!base::test::runLoopUntil([&] { return refusal.has_value(); }))
            {
                out += std::string(name) + ": no answer\n";
                continue;
            }
            const std::string line = "Session " + std::string(name) +
                                     " is a Wayland session the desktop agent cannot serve, and "
                                     "it is not started: its desktop is a Wayland one, and its "
                                     "session bus address (" +
                                     address + ") is refused";
            const std::string& text = capture.text();
            const size_t first = text.find(line);
            if (first == std::string::npos ||
                text.find(address, first + line.size()) != std::string::npos)
                out += std::string(name) + ": not said once: " + text + "\n";
        }
        return out;
    });
    EXPECT_EQ(result, "");
    ::usleep(200000);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the user's program ran";
    EXPECT_FALSE(tcp->reached());
    EXPECT_FALSE(abstract->reached());
    EXPECT_FALSE(other->reached());
}

// A bus that takes the connection and never answers holds up its own session's check alone, and
// that only up to the check's limit: the check of another session, asked after it, answers first,
// the silent one is refused with the reason, and its asking process is gone.
TEST_F(WaylandSessionTest, ASilentBusHoldsUpOnlyItsOwnSession)
{
    std::unique_ptr<base::test::PrivateDbus> gnome =
        base::test::PrivateDbus::start(base::test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(gnome);
    for (const char* service : base::wayland::kCompositorServices)
    {
        std::string path = std::string("/") + service;
        std::replace(path.begin(), path.end(), '.', '/');
        ASSERT_TRUE(gnome->startMock(service, path, service));
    }
    constexpr std::chrono::milliseconds kLimit{1500};
    ScopedSessionBusCheck check(AgentTestEnvironment::sessionBusCheckPath(), kLimit);

    base::test::ScratchDir scratch;
    const std::string silent_runtime = scratch.file("silent");
    const std::string gnome_runtime = scratch.file("gnome");
    ASSERT_EQ(::mkdir(silent_runtime.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(gnome_runtime.c_str(), 0700), 0);
    std::unique_ptr<SilentListener> silent = SilentListener::atPath(silent_runtime + "/bus");
    ASSERT_TRUE(silent);
    const std::string gnome_bus = gnome->linkInto(gnome_runtime);
    ASSERT_FALSE(gnome_bus.empty());

    ASSERT_TRUE(addSession("3", 0,
                           {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + silent_runtime,
                            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + silent_runtime + "/bus"}));
    ASSERT_TRUE(addSession("4", 0,
                           {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + gnome_runtime,
                            "DBUS_SESSION_BUS_ADDRESS=" + gnome_bus}));

    const std::string result = logind_->runInside([&] {
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        std::vector<std::pair<uint32_t, std::string>> answers;
        const auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration silent_took{};
        for (uint32_t id : {3u, 4u})
        {
            checkWaylandDesktop(id, loop.taskRunner(), [&, id](const std::string& refusal) {
                answers.emplace_back(id, refusal);
                if (id == 3)
                    silent_took = std::chrono::steady_clock::now() - start;
            });
        }
        std::string out;
        if (!answers.empty())
            out += "answered while asking\n";
        if (!base::test::runLoopUntil([&] { return answers.size() == 2; }))
            return out + "no answer from both\n";
        if (answers[0].first != 4 || !answers[0].second.empty())
            out += "the served session waited or was refused: '" + answers[0].second + "'\n";
        const std::string want =
            "its desktop is a Wayland one, and its session bus (unix:path=" + silent_runtime +
            "/bus) did not answer within 1500 ms";
        if (answers[1].first != 3 || answers[1].second != want)
            out += "the silent session: '" + answers[1].second + "'\n";
        // Killed at the limit, not at the bus library's own, which is many times longer.
        if (silent_took < kLimit || silent_took > kLimit + std::chrono::seconds(10))
            out += "the silent session took " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::milliseconds>(silent_took).count()) +
                   " ms\n";
        // The asking process was reaped: this process has no child left.
        for (const auto& entry : std::filesystem::directory_iterator("/proc"))
        {
            const std::string stat = base::test::readProcFile(
                static_cast<pid_t>(std::atoi(entry.path().filename().c_str())), "stat");
            const size_t close = stat.rfind(')');
            if (close != std::string::npos &&
                std::atoi(stat.c_str() + close + 4) == static_cast<int>(::getpid()))
                out += "a child is left: " + stat + "\n";
        }
        return out;
    });
    EXPECT_EQ(result, "");
    EXPECT_TRUE(silent->reached());
}

// The bus is asked by a process wholly of the session's user: real, effective and saved ids,
// the user's own groups (none of root's), no capabilities, none of the service's environment.
TEST_F(WaylandSessionTest, TheBusIsAskedByAProcessWhollyOfTheSessionsUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to ask as another user";
    const uid_t nobody = AgentTestEnvironment::nobodyUid();
    const passwd* entry = ::getpwuid(nobody);
    ASSERT_TRUE(entry);
    const gid_t nobody_gid = entry->pw_gid;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ASSERT_GE(::getgrouplist(entry->pw_name, nobody_gid, groups.data(), &count), 0);
    std::string want_groups;
    for (int i = 0; i < count; ++i)
        want_groups += (want_groups.empty() ? "" : " ") + std::to_string(groups[i]);

    // A stand-in for the check that tells who runs it, one fact a line, as missing services.
    base::test::ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string program = scratch.file("who");
    std::ofstream(program) << "#!/bin/sh\n"
                              "grep -E '^(Uid|Gid|CapPrm|CapEff|CapAmb):' /proc/$$/status\n"
                              "echo \"groups $(id -G)\"\n"
                              "echo \"environment ${ORVINTA_BUS_CHECK_MARK:-none}\"\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ScopedSessionBusCheck check(program);
    base::test::ScopedEnvironmentVariable mark("ORVINTA_BUS_CHECK_MARK", "the service's");

    const std::string runtime = scratch.file("runtime");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), nobody, nobody_gid), 0);
    ASSERT_TRUE(addSession("3", nobody,
                           {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + runtime,
                            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"}));

    const std::string result = logind_->runInside([&] { return waylandRefusal(3); });
    // /proc/<pid>/status lists the real, effective, saved and file-system ids.
    auto fourTimes = [](const char* name, unsigned id) {
        std::string line = name;
        for (int i = 0; i < 4; ++i)
            line.append("\t").append(std::to_string(id));
        return line;
    };
    for (const std::string& fact :
         {fourTimes("Uid:", nobody), fourTimes("Gid:", nobody_gid),
          std::string("CapPrm:\t0000000000000000"), std::string("CapEff:\t0000000000000000"),
          std::string("CapAmb:\t0000000000000000"), "groups " + want_groups,
          std::string("environment none")})
    {
        EXPECT_NE(result.find(fact), std::string::npos) << fact << " in " << result;
    }
}

// GNOME's compositor run headless, as a GNOME session on Wayland runs it, gives its clients
// WAYLAND_DISPLAY and DISPLAY (Xwayland's). A session it leads, whether logind names its type or
// not, is a Wayland session read with Xwayland's display, and its desktop is served through the
// compositor's services, which the real mutter offers. (root's sessions: the test's bus is root's.)
TEST_F(WaylandSessionTest, GnomeOnWaylandWithXwaylandIsServedThroughItsCompositor)
{
    std::unique_ptr<base::test::HeadlessMutter> mutter = base::test::HeadlessMutter::start();
    if (!mutter)
        GTEST_SKIP() << "needs mutter and Xwayland (scripts/setup.sh)";
    ASSERT_GT(mutter->xwaylandPid(), 0) << mutter->log();

    ScopedSessionBusCheck check(AgentTestEnvironment::sessionBusCheckPath());
    using Session = base::test::FakeLogind::Session;
    ASSERT_TRUE(
        logind_->addSession(Session{"3", 0, "root", true, "wayland", "", "", mutter->clientPid()}));
    ASSERT_TRUE(logind_->addSession(
        Session{"4", 0, "root", false, "unspecified", "", "", mutter->clientPid()}));

    const std::string x_display = mutter->xDisplay();
    const std::string wayland_display = mutter->waylandDisplay();
    const std::string result = logind_->runInside([&] {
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

// Whether this process has a child that has ended and is not reaped.
bool hasZombieChild(pid_t child)
{
    const std::string stat = base::test::readProcFile(child, "stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The bus check runs as the session's user, who may trace it and never let its end go. The check
// is given up at its limit all the same, without a wait on it: its session is answered in time,
// a second check of that session is refused at once while the first is held (no pile of held
// checks), another session is served meanwhile, and once the tracer lets go the held check is
// reaped and the session is checked again.
TEST_F(WaylandSessionTest, ACheckHeldByTheUsersTracerIsGivenUpAtItsLimit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to check as another user";
    const uid_t nobody = AgentTestEnvironment::nobodyUid();
    const passwd* entry = ::getpwuid(nobody);
    ASSERT_TRUE(entry);
    const gid_t nobody_gid = entry->pw_gid;

    // A stand-in for the check: the held session's never answers, the other's finds everything.
    base::test::ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string program = scratch.file("check");
    std::ofstream(program) << "#!/bin/sh\n"
                              "case \"$1\" in *held*) exec /bin/sleep 60;; esac\n"
                              "exit 0\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    constexpr std::chrono::milliseconds kLimit{1000};
    ScopedSessionBusCheck check(program, kLimit);

    const std::string held = scratch.file("held");
    const std::string served = scratch.file("served");
    for (const std::string& folder : {held, served})
    {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), nobody, nobody_gid), 0);
    }
    for (const auto& [name, folder] : {std::pair{"3", held}, std::pair{"4", served}})
    {
        ASSERT_TRUE(addSession(name, nobody,
                               {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + folder,
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder + "/bus"}));
    }

    const std::string result = logind_->runInside([&] {
        std::string out;
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        auto ask = [&](uint32_t id) {
            auto answer = std::make_shared<std::optional<std::string>>();
            checkWaylandDesktop(id, loop.taskRunner(),
                                [answer](const std::string& refusal) { *answer = refusal; });
            return answer;
        };
        // The check of the held session: a child of ours, of the user, that sleeps.
        auto findCheck = [&]() -> pid_t {
            for (const auto& process : std::filesystem::directory_iterator("/proc"))
            {
                const pid_t pid = static_cast<pid_t>(std::atoi(process.path().filename().c_str()));
                const std::string stat = base::test::readProcFile(pid, "stat");
                const size_t close = stat.rfind(')');
                if (pid > 0 && close != std::string::npos &&
                    std::atoi(stat.c_str() + close + 4) == static_cast<int>(::getpid()) &&
                    stat.find("(sleep)") != std::string::npos && processUid(pid) == nobody)
                    return pid;
            }
            return 0;
        };

        const auto start = std::chrono::steady_clock::now();
        auto first = ask(3);
        pid_t check_pid = 0;
        if (!base::test::runLoopUntil([&] { return (check_pid = findCheck()) != 0; }))
            return std::string("the check did not start\n");
        const pid_t tracer = base::test::startHoldingTracer(check_pid, nobody, nobody_gid);
        if (tracer <= 0)
            return std::string("the user cannot trace its check\n");

        if (!base::test::runLoopUntil([&] { return first->has_value(); }, std::chrono::seconds(10)))
        {
            out += "no answer while the tracer holds the check\n";
        }
        else
        {
            const auto took = std::chrono::steady_clock::now() - start;
            if (took > kLimit + std::chrono::seconds(2))
                out += "the held session was answered late\n";
            if (first->value().find("did not answer within 1000 ms") == std::string::npos)
                out += "the held session: '" + first->value() + "'\n";
        }

        // Held: the session's next check is refused at once, and runs nothing.
        auto second = ask(3);
        auto other = ask(4);
        if (!base::test::runLoopUntil([&] { return second->has_value() && other->has_value(); },
                                      std::chrono::seconds(5)))
        {
            out += "no answer to the second check or to the other session\n";
        }
        else
        {
            if (second->value().find("still held by a process that traces it") == std::string::npos)
                out += "the second check: '" + second->value() + "'\n";
            if (!other->value().empty())
                out += "the other session: '" + other->value() + "'\n";
        }
        if (!hasZombieChild(check_pid))
            out += "the held check is not the only one, or not held\n";

        // The tracer lets go when it ends: the check is reaped, and its session checked again.
        ::kill(tracer, SIGKILL);
        base::test::waitForChildExit(tracer, std::chrono::seconds(10));
        if (!base::test::runLoopUntil([&] { return ::kill(check_pid, 0) != 0; },
                                      std::chrono::seconds(5)))
            out += "the held check was not reaped once let go\n";
        auto third = ask(3);
        if (!base::test::runLoopUntil([&] { return third->has_value(); },
                                      std::chrono::seconds(10)) ||
            third->value().find("did not answer within") == std::string::npos)
            out += "the session was not checked again\n";
        return out;
    });
    EXPECT_EQ(result, "");
}

} // namespace
} // namespace host
