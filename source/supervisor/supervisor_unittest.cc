#include "supervisor/supervisor.h"

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/system_error.h"
#include "base/test/fake_logind.h"
#include "base/test/log_capture.h"
#include "base/test/run_program.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/test_process.h"
#include "base/test/wait_until.h"
#include "base/win/login_session_win.h"
#include "base/win/service_controller.h"
#include "base/win/service_enumerator.h"
#include "base/win/service_manager_win.h"
#include "base/win/service_protocol_win.h"
#include "supervisor/test/test_supervisor.h"

namespace supervisor {
namespace {

using base::win::ServiceController;
using base::win::ServiceManagerWin;
using base::win::ServiceStatus;
using test::TestSupervisor;
namespace win = base::win;

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Waits until the events file holds |count| lines or more. The callers compare the lines, so a
// wait in vain shows there as the lines last read.
std::vector<std::string> waitForEvents(const std::string& path, size_t count)
{
    std::vector<std::string> lines;
    static_cast<void>(base::test::waitUntil([&]() {
        lines = readLines(path);
        return lines.size() >= count;
    }));
    return lines;
}

// For a wait's failure: the state the service was last seen in.
std::string stateText(const ServiceStatus& status)
{
    return "state " + std::to_string(status.current_state);
}

// The "Service status changed: N" records of the test service's log files, in order.
std::vector<std::string> statusRecords(const std::string& log_folder)
{
    std::vector<std::filesystem::path> logs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(log_folder, error))
    {
        if (entry.path().filename().string().starts_with("orvinta_test_service-"))
            logs.push_back(entry.path());
    }
    std::sort(logs.begin(), logs.end());
    std::vector<std::string> records;
    for (const auto& log : logs)
    {
        for (const std::string& line : readLines(log))
        {
            size_t at = line.find("Service status changed: ");
            if (at != std::string::npos)
                records.push_back(line.substr(at + 24));
            else if (line.ends_with("] End"))
                records.push_back("End");
        }
    }
    return records;
}

class SupervisorTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(supervisor_.start()); }

    std::wstring installTestService(const std::string& name, const std::string& mode = "")
    {
        const std::wstring wide_name(name.begin(), name.end());
        std::vector<std::wstring> arguments = {L"--name=" + wide_name,
                                               L"--events=" + eventsFile(name)};
        if (!mode.empty())
            arguments.push_back(L"--mode=" + std::wstring(mode.begin(), mode.end()));
        ServiceController controller = ServiceController::install(
            wide_name, L"Test " + wide_name, TestSupervisor::testServicePath(), arguments);
        EXPECT_TRUE(controller.isValid());
        return wide_name;
    }

    std::wstring eventsFile(const std::string& name) const
    {
        const std::string path = supervisor_.file(name + ".events");
        return std::wstring(path.begin(), path.end());
    }
    std::string eventsPath(const std::string& name) const
    {
        return supervisor_.file(name + ".events");
    }

    ServiceStatus statusOf(const std::string& name)
    {
        ServiceStatus status;
        EXPECT_TRUE(ServiceManagerWin::queryServiceStatus(name, &status));
        return status;
    }

    // The logs show every record of the services started here.
    base::test::ScopedEnvironmentVariable log_level_{"VELMORA_PYX_LOGS", "0"};
    TestSupervisor supervisor_;
};

TEST_F(SupervisorTest, ServiceRunsItsWholeLifeThroughTheController)
{
    const std::wstring name = installTestService("alpha");
    EXPECT_TRUE(ServiceController::isInstalled(name));
    EXPECT_FALSE(ServiceController::isRunning(name));
    {
        ServiceController controller = ServiceController::open(name);
        ASSERT_TRUE(controller.isValid());
        EXPECT_TRUE(controller.setDescription(L"A service of the tests"));
        EXPECT_TRUE(controller.start());
    }

    // onStart has run before RUNNING was reported.
    EXPECT_EQ(readLines(eventsPath("alpha")), std::vector<std::string>{"start"});
    ServiceStatus status = statusOf("alpha");
    EXPECT_EQ(status.current_state, win::kServiceRunning);
    EXPECT_EQ(status.controls_accepted, 0xC5u);
    EXPECT_NE(status.process_id, 0u);
    EXPECT_TRUE(ServiceController::isRunning(name));

    // Controls reach the service's loop, each answered after its handler has run.
    ASSERT_TRUE(ServiceManagerWin::controlService(
        "alpha", win::kServiceControlSessionChange,
        static_cast<uint32_t>(win::SessionStatus::SESSION_LOCK), 7, &status));
    ASSERT_TRUE(
        ServiceManagerWin::controlService("alpha", win::kServiceControlPowerEvent, 10, 0, &status));
    ASSERT_TRUE(
        ServiceManagerWin::controlService("alpha", win::kServiceControlInterrogate, 0, 0, &status));
    // A user-defined control reaches the handler, which does not know it.
    EXPECT_FALSE(ServiceManagerWin::controlService("alpha", 200, 0, 0, &status));
    EXPECT_EQ(base::lastError(), win::kErrorCallNotImplemented);
    EXPECT_EQ(readLines(eventsPath("alpha")),
              (std::vector<std::string>{"start", "session SESSION_LOCK 7", "power 10"}));

    {
        ServiceController controller = ServiceController::open(name);
        EXPECT_TRUE(controller.stop());
    }
    EXPECT_EQ(statusOf("alpha").current_state, win::kServiceStopped);
    EXPECT_EQ(waitForEvents(eventsPath("alpha"), 5),
              (std::vector<std::string>{"start", "session SESSION_LOCK 7", "power 10", "stop",
                                        "exec 0"}));
    EXPECT_EQ(statusRecords(supervisor_.logFolder()),
              (std::vector<std::string>{"2", "4", "3", "1", "End"}));

    ServiceStatus stopped;
    EXPECT_FALSE(
        ServiceManagerWin::controlService("alpha", win::kServiceControlStop, 0, 0, &stopped));
    EXPECT_EQ(base::lastError(), win::kErrorServiceNotActive);

    EXPECT_TRUE(ServiceController::remove(name));
    EXPECT_FALSE(ServiceController::isInstalled(name));
    EXPECT_FALSE(ServiceController::open(name).isValid());
}

// A shutdown ends the loop; a stop that follows finds nothing left to run and is answered at
// once instead of waiting for a loop that is gone.
TEST_F(SupervisorTest, ShutdownThenStopEndsWithoutHanging)
{
    const std::wstring name = installTestService("beta");
    ServiceController controller = ServiceController::open(name);
    ASSERT_TRUE(controller.start());

    const auto begin = std::chrono::steady_clock::now();
    ServiceStatus status;
    ASSERT_TRUE(
        ServiceManagerWin::controlService("beta", win::kServiceControlShutdown, 0, 0, &status));
    // A shutdown reports no STOP_PENDING, so the stop may still find the service RUNNING and is
    // then its one SIGTERM. A signal of the test's own beside it would be a second one, which
    // ends a service at once by design, before it records the end of exec.
    controller.stop();

    EXPECT_EQ(waitForEvents(eventsPath("beta"), 3),
              (std::vector<std::string>{"start", "stop", "exec 0"}));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_TRUE(base::test::waitUntil(
        [&]() { return statusOf("beta").current_state == win::kServiceStopped; },
        std::chrono::seconds(10), [&]() { return stateText(statusOf("beta")); }));
    // No STOP_PENDING came from the shutdown.
    const std::vector<std::string> records = statusRecords(supervisor_.logFolder());
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0], "2");
    EXPECT_EQ(records[1], "4");
}

// A stop is over once the process has ended: the status says STOP_PENDING until then, and a
// start right after the stop is never refused as "already running", even from a process that
// lingers after it has reported STOPPED.
TEST_F(SupervisorTest, StartRightAfterStopSucceedsEveryTime)
{
    constexpr int kRounds = 100;
    const std::wstring name = installTestService("kappa", "slow-exit");
    ServiceController controller = ServiceController::open(name);
    ASSERT_TRUE(controller.isValid());
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_TRUE(controller.start()) << base::lastError();
        const uint32_t pid = statusOf("kappa").process_id;
        ASSERT_TRUE(controller.stop()) << base::lastError();
        EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the process outlived its stop";
    }
    // A start that meets a process still on its way out waits for it instead of refusing.
    ASSERT_TRUE(controller.start());
    ServiceStatus status;
    ASSERT_TRUE(
        ServiceManagerWin::controlService("kappa", win::kServiceControlStop, 0, 0, &status));
    EXPECT_TRUE(ServiceManagerWin::startService("kappa", {})) << base::lastError();
    EXPECT_TRUE(base::test::waitUntil(
        [&]() {
            status = statusOf("kappa");
            return status.current_state == win::kServiceRunning;
        },
        base::test::kDefaultWaitTimeout, [&]() { return stateText(status); }));
    EXPECT_TRUE(controller.stop());
}

// A supervisor that starts, as at boot, starts the services that start automatically, and only
// those.
TEST_F(SupervisorTest, StartsTheAutomaticServicesWhenItStarts)
{
    installTestService("lambda");
    win::ServiceConfig on_demand;
    on_demand.name = "mu";
    on_demand.command = {TestSupervisor::testServicePath(), "--name=mu",
                         "--events=" + eventsPath("mu")};
    on_demand.start_type = win::kServiceDemandStart;
    ASSERT_TRUE(ServiceManagerWin::createService(on_demand));
    // Installed, not started: the supervisor that runs them has been up all along.
    EXPECT_EQ(statusOf("lambda").current_state, win::kServiceStopped);

    ASSERT_EQ(supervisor_.stop(), 0);
    ASSERT_TRUE(supervisor_.start());
    ServiceStatus status;
    EXPECT_TRUE(base::test::waitUntil(
        [&]() {
            status = statusOf("lambda");
            return status.current_state == win::kServiceRunning;
        },
        base::test::kDefaultWaitTimeout, [&]() { return stateText(status); }));
    EXPECT_EQ(readLines(eventsPath("lambda")), std::vector<std::string>{"start"});
    EXPECT_EQ(statusOf("mu").current_state, win::kServiceStopped);
    EXPECT_TRUE(readLines(eventsPath("mu")).empty());
}

TEST_F(SupervisorTest, StartReportsFailureWhenTheProgramEndsDuringItsStart)
{
    for (const char* mode : {"exit-before-connect", "exit-in-start"})
    {
        SCOPED_TRACE(mode);
        const std::string name = std::string("gamma-") + mode;
        const std::wstring wide_name = installTestService(name, mode);
        ServiceController controller = ServiceController::open(wide_name);
        ASSERT_TRUE(controller.isValid());
        EXPECT_FALSE(controller.start());
        ServiceStatus status = statusOf(name);
        EXPECT_EQ(status.current_state, win::kServiceStopped);
        EXPECT_EQ(status.win32_exit_code, win::kErrorProcessAborted);
    }
}

TEST_F(SupervisorTest, InstallOverAnExistingNameFailsAndKeepsTheFirst)
{
    installTestService("delta");
    win::ServiceConfig before;
    ASSERT_TRUE(ServiceManagerWin::queryServiceConfig("delta", &before));
    EXPECT_EQ(before.restart_delay_ms, 60000u);
    EXPECT_EQ(before.start_type, win::kServiceAutoStart);
    EXPECT_EQ(before.command,
              (std::vector<std::string>{TestSupervisor::testServicePath(), "--name=delta",
                                        "--events=" + eventsPath("delta")}));

    ServiceController second =
        ServiceController::install(L"delta", L"Other", "/bin/true", {L"--other"});
    EXPECT_FALSE(second.isValid());
    win::ServiceConfig after;
    ASSERT_TRUE(ServiceManagerWin::queryServiceConfig("delta", &after));
    EXPECT_EQ(after, before);

    // A relative program is refused, and nothing is left of it.
    EXPECT_FALSE(ServiceController::install(L"epsilon", L"Relative", "bin/true").isValid());
    EXPECT_FALSE(ServiceController::isInstalled(L"epsilon"));
}

TEST_F(SupervisorTest, EnumeratorListsExactlyTheInstalledServicesWithTheirStates)
{
    installTestService("one");
    installTestService("two");
    ASSERT_TRUE(ServiceController::open(L"two").start());
    ServiceController::open(L"one").setDescription(L"first");

    base::win::ServiceEnumerator enumerator;
    std::vector<std::tuple<std::string, std::string, uint32_t, std::wstring>> seen;
    for (; !enumerator.isAtEnd(); enumerator.advance())
    {
        const win::ServiceConfig* config = enumerator.currentServiceConfig();
        ASSERT_NE(config, nullptr);
        // The configuration read for this entry, not one cached from the previous.
        EXPECT_EQ(config->name, enumerator.name());
        seen.emplace_back(enumerator.name(), enumerator.displayName(),
                          enumerator.status().current_state, enumerator.descriptionW());
    }
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, uint32_t, std::wstring>>{
                        {"one", "Test one", win::kServiceStopped, L"first"},
                        {"two", "Test two", win::kServiceRunning, L""}}));
    EXPECT_EQ(enumerator.name(), "");
    EXPECT_EQ(enumerator.currentServiceConfig(), nullptr);
}

// Session changes of the session layer reach the running services that accept them.
TEST_F(SupervisorTest, SessionLayerChangesReachTheService)
{
    const std::wstring name = installTestService("zeta");
    ASSERT_TRUE(ServiceController::open(name).start());

    win::LoginSession session;
    session.id = 4;
    session.connect_state = win::WTSActive;
    session.uid = 0;
    session.session_name = "seat0";
    session.display = ":7";
    ASSERT_TRUE(win::writeSessionTable({session}));

    EXPECT_EQ(waitForEvents(eventsPath("zeta"), 4),
              (std::vector<std::string>{"start", "session SESSION_CREATE 4",
                                        "session CONSOLE_CONNECT 4", "session SESSION_LOGON 4"}));
}

// A service deleted while it runs stays until its process ends, as the service manager keeps a
// service marked for deletion; nothing can start it meanwhile.
TEST_F(SupervisorTest, ServiceRemovedWhileRunningGoesWhenItStops)
{
    const std::wstring name = installTestService("eta");
    ASSERT_TRUE(ServiceController::open(name).start());

    EXPECT_FALSE(ServiceController::remove(name));
    EXPECT_TRUE(ServiceController::isInstalled(name));
    EXPECT_FALSE(ServiceManagerWin::startService("eta", {}));
    EXPECT_EQ(base::lastError(), win::kErrorServiceMarkedForDelete);

    ::kill(static_cast<pid_t>(statusOf("eta").process_id), SIGTERM);
    EXPECT_TRUE(base::test::waitUntil([&]() { return !ServiceController::isInstalled(name); },
                                      base::test::kDefaultWaitTimeout,
                                      [&]() { return stateText(statusOf("eta")); }));
    EXPECT_EQ(waitForEvents(eventsPath("eta"), 3),
              (std::vector<std::string>{"start", "stop", "exec 0"}));
}

// A service deleted while it runs can still be stopped, as the service manager lets a service
// marked for deletion take controls; the stop ends its process and the service goes with it.
TEST_F(SupervisorTest, ServiceRemovedWhileRunningCanBeStoppedAndThenGoes)
{
    const std::wstring name = installTestService("iota");
    ASSERT_TRUE(ServiceController::open(name).start());
    const pid_t pid = static_cast<pid_t>(statusOf("iota").process_id);
    ASSERT_NE(pid, 0);

    ServiceController controller = ServiceController::open(name);
    ASSERT_TRUE(controller.isValid());
    EXPECT_FALSE(ServiceController::remove(name));
    EXPECT_TRUE(ServiceController::isRunning(name));

    // Other changes stay refused while the deletion is pending.
    EXPECT_FALSE(controller.setDescription(L"changed"));
    EXPECT_EQ(base::lastError(), win::kErrorServiceMarkedForDelete);

    EXPECT_TRUE(controller.stop());
    EXPECT_FALSE(ServiceController::isInstalled(name));
    EXPECT_EQ(waitForEvents(eventsPath("iota"), 3),
              (std::vector<std::string>{"start", "stop", "exec 0"}));
    // The process has ended and been reaped before the stop was answered.
    EXPECT_NE(::kill(pid, 0), 0);
    base::win::ServiceEnumerator enumerator;
    for (; !enumerator.isAtEnd(); enumerator.advance())
        EXPECT_NE(enumerator.name(), "iota");
}

// A process that dies without reporting STOPPED is started again after the failure action's
// delay; one stopped on request is not.
TEST_F(SupervisorTest, FailureActionRestartsAServiceThatDied)
{
    const std::wstring name = installTestService("theta");
    ASSERT_TRUE(ServiceManagerWin::changeRestartDelay("theta", 50));
    ASSERT_TRUE(ServiceController::open(name).start());
    const uint32_t first_pid = statusOf("theta").process_id;
    ASSERT_NE(first_pid, 0u);

    ::kill(static_cast<pid_t>(first_pid), SIGKILL);
    EXPECT_EQ(waitForEvents(eventsPath("theta"), 2), (std::vector<std::string>{"start", "start"}));
    ServiceStatus status;
    EXPECT_TRUE(base::test::waitUntil(
        [&]() {
            status = statusOf("theta");
            return status.current_state == win::kServiceRunning;
        },
        base::test::kDefaultWaitTimeout, [&]() { return stateText(status); }));
    EXPECT_NE(status.process_id, first_pid);

    EXPECT_TRUE(ServiceController::open(name).stop());
    EXPECT_EQ(waitForEvents(eventsPath("theta"), 4),
              (std::vector<std::string>{"start", "start", "stop", "exec 0"}));
    // No restart follows a stop: the service is still stopped a while later. Nothing is awaited,
    // so the pause stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(statusOf("theta").current_state, win::kServiceStopped);
}

TEST_F(SupervisorTest, MissingServiceIsReportedOnlyWhereItIsAFailure)
{
    base::test::LogCapture capture;
    EXPECT_FALSE(ServiceController::isInstalled(L"missing"));
    EXPECT_FALSE(capture.contains("OpenServiceW failed"));
    EXPECT_FALSE(ServiceController::open(L"missing").isValid());
    EXPECT_TRUE(capture.contains("OpenServiceW failed"));
    EXPECT_FALSE(ServiceController::remove(L"missing"));
}

// Users of the tests' own, other than root, who play guests of the supervisor's socket.
constexpr uid_t kGuestUid = 65534;
constexpr uid_t kOtherGuestUid = 65533;

// A child process as |uid| in |folder| (entered as root, so that the socket there is reached by
// its plain name), running |body| and ending with its answer; it dies with the test. -1 when it
// cannot be made. The child uses only system calls: the test process may have threads.
pid_t startAs(uid_t uid, const std::string& folder, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    if (::chdir(folder.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
        ::setuid(uid) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    {
        ::_exit(100);
    }
    ::_exit(body());
}

// The exit code of |child|, -1 when it did not exit normally.
int exitCodeOf(pid_t child)
{
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// In a guest: a new connection to the supervisor's socket in the current folder, or -1.
int connectToSupervisor()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "supervisor.sock");
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    {
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// In a guest: whether the supervisor ends the connection |fd| without an answer within
// |timeout_ms|.
bool endedWithoutAnswer(int fd, int timeout_ms)
{
    pollfd entry{fd, POLLIN, 0};
    char byte;
    return ::poll(&entry, 1, timeout_ms) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// In a guest: sends |line| on a new connection and whether the answer starts with |answer|.
bool answered(const char* line, const char* answer)
{
    const int fd = connectToSupervisor();
    if (fd < 0)
        return false;
    char reply[64] = {};
    const size_t length = std::strlen(line);
    const bool ok = ::send(fd, line, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) &&
                    ::recv(fd, reply, sizeof(reply) - 1, 0) > 0 &&
                    std::strncmp(reply, answer, std::strlen(answer)) == 0;
    ::close(fd);
    return ok;
}

// The descriptors |pid| has open.
size_t openDescriptors(pid_t pid)
{
    std::error_code error;
    size_t count = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
    {
        ++count;
    }
    return count;
}

// The socket is everyone's, so a user other than root is served in short: a line too long is
// refused unanswered, a connection that sends nothing is closed after a few seconds, and a
// user's connections past a handful are closed at once, while another user is still answered.
TEST_F(SupervisorTest, GuestConnectionsAreBoundedInSizeTimeAndNumber)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as other users";
    const std::string folder = win::service_protocol::stateFolder();

    const struct
    {
        const char* name;
        int (*body)();
    } kCases[] = {
        {"a short request is answered", []() { return answered("ping\n", "0") ? 0 : 1; }},
        {"a line past the size bound is refused unanswered",
         []() {
             static char line[8192];
             std::memcpy(line, "ping\t", 5);
             std::memset(line + 5, 'x', sizeof(line) - 6);
             line[sizeof(line) - 1] = '\n';
             const int fd = connectToSupervisor();
             // The supervisor may close before it has read the whole line.
             const bool refused = fd >= 0 &&
                                  (::send(fd, line, sizeof(line), MSG_NOSIGNAL) >= 0 ||
                                   errno == EPIPE || errno == ECONNRESET) &&
                                  endedWithoutAnswer(fd, 20000);
             return refused ? 0 : 1;
         }},
        {"a silent connection is closed within the time limit",
         []() {
             const int fd = connectToSupervisor();
             return fd >= 0 && endedWithoutAnswer(fd, 20000) ? 0 : 1;
         }},
    };
    for (const auto& test_case : kCases)
    {
        SCOPED_TRACE(test_case.name);
        const pid_t guest = startAs(kGuestUid, folder, test_case.body);
        ASSERT_GT(guest, 0);
        EXPECT_EQ(exitCodeOf(guest), 0);
    }

    // A user who holds as many connections as one user may has the next one closed at once,
    // well before the time limit, while another user is answered.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = startAs(kGuestUid, folder, [&ready]() {
        int held[8];
        for (int& fd : held)
        {
            fd = connectToSupervisor();
            if (fd < 0)
                return 2;
        }
        const int extra = connectToSupervisor();
        if (extra < 0 || !endedWithoutAnswer(extra, 3000))
            return 1;
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1)
            return 3;
        ::pause();
        return 0;
    });
    ASSERT_GT(holder, 0);
    ::close(ready[1]);
    char byte = 0;
    const bool held = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (held)
    {
        const pid_t other =
            startAs(kOtherGuestUid, folder, []() { return answered("ping\n", "0") ? 0 : 1; });
        ASSERT_GT(other, 0);
        EXPECT_EQ(exitCodeOf(other), 0) << "another user was not answered";
        ::kill(holder, SIGKILL);
    }
    EXPECT_EQ(exitCodeOf(holder), held ? -1 : 0) << "the connection past the bound stayed open";

    // Root is still served at the end.
    EXPECT_TRUE(ServiceManagerWin::ping());
}

// Child processes of the test, killed and reaped when the object goes, however the test ends.
struct ChildProcesses
{
    ~ChildProcesses()
    {
        for (pid_t pid : pids)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::vector<pid_t> pids;
};

// Users who try to hold more connections than the supervisor has descriptors, connecting again
// whenever one of theirs goes, keep neither root's stop nor its status from being answered.
TEST_F(SupervisorTest, RootIsServedWhileGuestsHoldEveryDescriptorTheyMay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as other users";
    const std::wstring name = installTestService("omega");
    ServiceController controller = ServiceController::open(name);
    ASSERT_TRUE(controller.start());

    // Fewer descriptors than the users below try to hold.
    const pid_t supervisor = supervisor_.pid();
    const size_t in_use = openDescriptors(supervisor);
    const rlim_t limit = in_use + 40;
    const rlimit bound{limit, limit};
    ASSERT_EQ(::prlimit(supervisor, RLIMIT_NOFILE, &bound, nullptr), 0) << std::strerror(errno);

    constexpr int kConnectionsTried = 16;
    ChildProcesses guests;
    for (uid_t uid = 60001; uid <= 60004; ++uid)
    {
        guests.pids.push_back(startAs(uid, win::service_protocol::stateFolder(), []() {
            int held[kConnectionsTried];
            for (int& fd : held)
                fd = -1;
            for (;;)
            {
                for (int& fd : held)
                {
                    if (fd < 0)
                    {
                        fd = connectToSupervisor();
                    }
                    else if (endedWithoutAnswer(fd, 0))
                    {
                        ::close(fd);
                        fd = -1;
                    }
                }
                ::usleep(20000);
            }
            return 0;
        }));
        ASSERT_GT(guests.pids.back(), 0);
    }

    ASSERT_TRUE(base::test::waitUntil(
        [&]() { return openDescriptors(supervisor) >= in_use + 24; }, std::chrono::seconds(10),
        [&]() { return std::to_string(openDescriptors(supervisor)) + " descriptors open"; }));
    EXPECT_TRUE(controller.stop()) << base::lastError();
    EXPECT_EQ(statusOf("omega").current_state, win::kServiceStopped);
    EXPECT_LT(openDescriptors(supervisor), limit);
}

TEST(ServiceOutsideTheServiceLayerTest, ReturnsAtOnceWithTheNotStartedByTheLayerAnswer)
{
    base::test::ScratchDir scratch;
    const std::string events = scratch.file("events");
    const auto begin = std::chrono::steady_clock::now();
    base::test::ProgramResult result = base::test::runProgram(
        {TestSupervisor::testServicePath(), "--name=console", "--events=" + events},
        {{"TMPDIR", scratch.path()}}, std::chrono::seconds(20));
    ASSERT_TRUE(result.status) << "the service hung";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(*result.status) && WEXITSTATUS(*result.status) == 1) << result.output;
    EXPECT_EQ(readLines(events),
              std::vector<std::string>{"exec " +
                                       std::to_string(win::kErrorFailedServiceControllerConnect)});
}

// A notification socket as systemd gives one to a unit of Type=notify.
class NotifySocket
{
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(path_.c_str());
    }

    bool bound() const { return bound_; }

    // True once a datagram holding |text| has arrived.
    bool waitFor(const std::string& text, std::chrono::seconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            char buffer[4096];
            ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (got > 0 && std::string_view(buffer, static_cast<size_t>(got)).find(text) !=
                               std::string_view::npos)
                return true;
        }
        return false;
    }

private:
    const std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// Under systemd no supervisor runs: the service's own dispatcher turns the session layer's
// changes (here the table's) into the same session-change controls.
TEST(ServiceUnderSystemdTest, SessionChangesReachTheService)
{
    base::test::ScratchDir scratch;
    base::test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch.path());
    NotifySocket notify(scratch.file("notify"));
    ASSERT_TRUE(notify.bound());
    const std::string events = scratch.file("events");

    std::unique_ptr<base::test::TestProcess> service;
    {
        base::test::ScopedEnvironmentVariable name(win::service_protocol::kNameVariable, "unit");
        base::test::ScopedEnvironmentVariable socket("NOTIFY_SOCKET", scratch.file("notify"));
        base::test::ScopedEnvironmentVariable tmp("TMPDIR", scratch.path());
        service = base::test::TestProcess::start(
            {TestSupervisor::testServicePath(), "--name=unit", "--events=" + events});
    }
    ASSERT_TRUE(service);
    ASSERT_TRUE(notify.waitFor("READY=1", std::chrono::seconds(30)));

    win::LoginSession session;
    session.id = 5;
    session.uid = 0;
    session.connect_state = win::WTSActive;
    session.display = ":5";
    const struct
    {
        const char* what;
        std::vector<win::LoginSession> table;
        std::vector<std::string> events;
    } steps[] = {
        {"logon",
         {session},
         {"session SESSION_CREATE 5", "session CONSOLE_CONNECT 5", "session SESSION_LOGON 5"}},
        {"lock",
         {[&] {
             win::LoginSession locked = session;
             locked.locked = true;
             return locked;
         }()},
         {"session SESSION_LOCK 5"}},
        {"unlock", {session}, {"session SESSION_UNLOCK 5"}},
        {"switched away",
         {[&] {
             win::LoginSession away = session;
             away.connect_state = win::WTSDisconnected;
             return away;
         }()},
         {"session CONSOLE_DISCONNECT 5"}},
        {"switched back", {session}, {"session CONSOLE_CONNECT 5"}},
        {"logoff",
         {},
         {"session SESSION_LOGOFF 5", "session CONSOLE_DISCONNECT 5",
          "session SESSION_TERMINATE 5"}},
    };
    std::vector<std::string> expected = {"start"};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(win::writeSessionTable(step.table));
        expected.insert(expected.end(), step.events.begin(), step.events.end());
        EXPECT_EQ(waitForEvents(events, expected.size()), expected);
    }

    ::kill(service->pid(), SIGTERM);
    EXPECT_EQ(service->waitForExit(std::chrono::seconds(30)), 0);
    expected.insert(expected.end(), {"stop", "exec 0"});
    EXPECT_EQ(readLines(events), expected);
}

// On a machine with logind: a session that appears, locks, is switched away from and ends
// reaches the service under systemd, read by the real sd-login and sd-bus from a fake logind.
TEST(ServiceUnderSystemdTest, LogindSessionsReachTheService)
{
    std::unique_ptr<base::test::FakeLogind> logind = base::test::FakeLogind::start();
    if (!logind)
        GTEST_SKIP()
            << "needs a private mount namespace (root, outside a chroot), dbus-daemon and dbusmock";
    base::test::ScratchDir scratch;
    NotifySocket notify(scratch.file("notify"));
    ASSERT_TRUE(notify.bound());
    const std::string events = scratch.file("events");
    const pid_t service = logind->startInside(
        {TestSupervisor::testServicePath(), "--name=unit", "--events=" + events},
        {std::string(win::service_protocol::kNameVariable) + "=unit",
         "NOTIFY_SOCKET=" + scratch.file("notify")});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(notify.waitFor("READY=1", std::chrono::seconds(30)));

    using Session = base::test::FakeLogind::Session;
    const Session desktop{"7", 0, "root", true, "x11", ":7", "", 0};
    Session switched_away = desktop;
    switched_away.active = false;
    const Session other{"8", 0, "root", true, "x11", ":8", "", 0};
    const struct
    {
        const char* what;
        std::function<bool()> change;
        std::vector<std::string> events;
    } steps[] = {
        {"logon",
         [&] { return logind->addSession(desktop); },
         {"session SESSION_CREATE 7", "session CONSOLE_CONNECT 7", "session SESSION_LOGON 7"}},
        {"lock", [&] { return logind->setLocked("7", true); }, {"session SESSION_LOCK 7"}},
        {"unlock", [&] { return logind->setLocked("7", false); }, {"session SESSION_UNLOCK 7"}},
        {"switched away",
         [&] { return logind->updateSession(switched_away); },
         {"session CONSOLE_DISCONNECT 7"}},
        {"another user's session",
         [&] { return logind->addSession(other); },
         {"session SESSION_CREATE 8", "session CONSOLE_CONNECT 8", "session SESSION_LOGON 8"}},
        {"logoff",
         [&] { return logind->removeSession("7"); },
         {"session SESSION_LOGOFF 7", "session SESSION_TERMINATE 7"}},
    };
    std::vector<std::string> expected = {"start"};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.change());
        expected.insert(expected.end(), step.events.begin(), step.events.end());
        EXPECT_EQ(waitForEvents(events, expected.size()), expected);
    }

    ::kill(service, SIGTERM);
    EXPECT_EQ(logind->waitForExit(service, std::chrono::seconds(30)), 0);
    expected.insert(expected.end(), {"stop", "exec 0"});
    EXPECT_EQ(readLines(events), expected);
}

TEST(ServiceManagerWithoutSupervisorTest, CallsFailAsUnavailable)
{
    base::test::ScratchDir scratch;
    base::test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch.path());
    EXPECT_FALSE(ServiceManagerWin::ping());
    EXPECT_EQ(base::lastError(), win::kErrorServiceManagerUnavailable);
    EXPECT_FALSE(ServiceController::open(L"anything").isValid());
    base::win::ServiceEnumerator enumerator;
    EXPECT_TRUE(enumerator.isAtEnd());
}

} // namespace
} // namespace supervisor
