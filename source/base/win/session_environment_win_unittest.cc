#include "base/win/session_environment_win.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"
#include "base/test/user_processes.h"
#include "base/test/x_server_stand_in.h"
#include "base/win/login_session_win.h"

namespace base::win {
namespace {

using base::test::kNobody;
// A user of this test's own, whose session shows another desktop than nobody's.
const uid_t kOtherUser = 2000000000u + static_cast<uid_t>(::getpid() % 100000);
constexpr char kCookie[] = "cookie of the server";
constexpr char kSecret[] = "root's secret";

// Display numbers of this test alone: far above those of Xvfb and of the other tests.
int displayNumber(int index)
{
    return 300000 + (::getpid() % 80000) * 8 + index;
}

std::string contentOf(const std::string& path)
{
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

bool writeRootFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    return ::chmod(path.c_str(), 0600) == 0;
}

// Dates |path| a minute back, as a file of an earlier run is. A file written just now may bear a
// time later than the coarse clock by which the clean-up tells what was written after it listed
// the sessions (file systems give fine-grained times to files whose times were just read), and
// such a file is rightly kept until the next clean-up.
bool ageFile(const std::string& path)
{
    constexpr time_t kAge = 60;
    timespec times[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= kAge;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

LoginSession tableSession(uint32_t id, uid_t uid, const std::string& display)
{
    LoginSession session;
    session.id = id;
    session.uid = uid;
    session.connect_state = WTSActive;
    session.display = display;
    return session;
}

// Root's service, with the sessions of its own table and its own copy folder.
class XauthorityTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to copy root's files and to start set-user-id stand-ins";
        xorg_ = test::stageShellAs(scratch_.path(), "Xorg");
        ASSERT_FALSE(xorg_.empty());
        ASSERT_TRUE(writeRootFile(scratch_.file("cookie"), kCookie));
        ASSERT_TRUE(writeRootFile(scratch_.file("secret"), kSecret));
    }

    std::string copyPath(int display) const
    {
        return (xauthorityCopyFolder() / ("65534-" + std::to_string(display))).string();
    }

    test::ScratchDir scratch_;
    test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    std::string xorg_;
};

// Only the X server that root runs for the display the session layer names for the session
// hands its cookie to the session's user: not a set-user-id program whose caller wrote an X
// server's command line, not a root program that is no X server, and not the root server of a
// display that only the user's processes name (another user's desktop).
TEST_F(XauthorityTest, OnlyTheSessionsOwnRootServerIsCopied)
{
    const std::vector<std::string> kSetUserId = {"/usr/bin/setpriv", "--ruid=65534", "--rgid=65534",
                                                 "--clear-groups", "--euid=0"};
    struct Case
    {
        const char* what;
        std::vector<std::string> launcher;
        bool x_server_program;
        const char* authority;
        // The session layer names the display for nobody's session; otherwise it is another
        // user's session's, and nobody's processes name it.
        bool named_by_session;
        bool copied;
    } cases[] = {
        {"the session's own root X server", {}, true, "cookie", true, true},
        {"a set-user-id stand-in of the user", kSetUserId, true, "secret", true, false},
        {"a root program that is no X server", {}, false, "secret", true, false},
        {"the root X server of another user's session", {}, true, "cookie", false, false},
    };

    std::vector<std::unique_ptr<test::TestProcess>> processes;
    std::vector<LoginSession> table;
    std::vector<pid_t> leaders;
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string display = ":" + std::to_string(displayNumber(index));
        processes.push_back(test::startStandIn(
            c.launcher, c.x_server_program ? xorg_ : "/bin/sh",
            {"Xorg", display, "-auth", scratch_.file(c.authority), "-nolisten", "tcp"}));
        ASSERT_TRUE(processes.back()) << c.what;
        const uint32_t id = static_cast<uint32_t>(10 + index);
        if (c.named_by_session)
        {
            table.push_back(tableSession(id, kNobody, display));
            leaders.push_back(0);
        }
        else
        {
            // nobody's session on a text console, whose shell names the other user's display.
            table.push_back(tableSession(id, kNobody, ""));
            table.push_back(tableSession(id + 100, kOtherUser, display));
            processes.push_back(test::TestProcess::start(
                {"/usr/bin/env", "-i", "DISPLAY=" + display, "/bin/sleep", "600"}));
            ASSERT_TRUE(processes.back());
            leaders.push_back(processes.back()->pid());
        }
        ++index;
    }
    ASSERT_TRUE(writeSessionTable(table));
    // env has replaced itself with sleep once its environment is sleep's.
    for (pid_t leader : leaders)
    {
        for (int i = 0; leader > 0 && i < 500; ++i)
        {
            if (std::filesystem::read_symlink("/proc/" + std::to_string(leader) + "/exe") ==
                std::filesystem::canonical("/bin/sleep"))
                break;
            ::usleep(10000);
        }
    }

    index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LoginSession session;
        ASSERT_TRUE(queryLoginSession(static_cast<uint32_t>(10 + index), &session));
        session.leader = leaders[static_cast<size_t>(index)];
        const SessionEnvironment environment = sessionEnvironment(session, xauthorityCopyFolder());
        const std::string copy = copyPath(displayNumber(index));
        ++index;

        EXPECT_EQ(environment.display, ":" + std::to_string(displayNumber(index - 1)));
        if (!c.copied)
        {
            EXPECT_EQ(environment.xauthority, "");
            EXPECT_FALSE(std::filesystem::exists(copy));
            continue;
        }
        EXPECT_EQ(environment.xauthority, copy);
        struct stat info;
        ASSERT_EQ(::stat(copy.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kNobody);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(contentOf(copy), kCookie);
    }
}

// A copy lasts as long as a session of its user shows its display; copies of sessions that
// ended (also while the service was not running) and half-written ones of ended writers go.
TEST_F(XauthorityTest, CopiesGoWithTheirSessions)
{
    const int ending = displayNumber(0);
    const int staying = displayNumber(1);
    std::vector<std::unique_ptr<test::TestProcess>> servers;
    for (int display : {ending, staying})
    {
        servers.push_back(test::startStandIn(
            {}, xorg_, {"Xorg", ":" + std::to_string(display), "-auth", scratch_.file("cookie")}));
        ASSERT_TRUE(servers.back());
    }
    const LoginSession ending_session = tableSession(3, kNobody, ":" + std::to_string(ending));
    const LoginSession staying_session = tableSession(4, kNobody, ":" + std::to_string(staying));
    ASSERT_TRUE(writeSessionTable({ending_session, staying_session}));
    for (const LoginSession& session : {ending_session, staying_session})
        ASSERT_FALSE(sessionEnvironment(session, xauthorityCopyFolder()).xauthority.empty());

    // Left by an earlier run of the service: a copy of a session long gone, a copy its writer
    // never finished, and one this process is writing now.
    const std::string old_copy = copyPath(displayNumber(2));
    const std::string dead_writers = copyPath(displayNumber(3)) + ".tmp2147483647";
    const std::string live_writers =
        copyPath(displayNumber(3)) + ".tmp" + std::to_string(::getpid());
    for (const std::string& path : {old_copy, dead_writers, live_writers})
        ASSERT_TRUE(writeRootFile(path, kCookie) && ageFile(path));
    ASSERT_TRUE(ageFile(copyPath(ending)));

    ASSERT_TRUE(writeSessionTable({staying_session}));
    removeUnusedXauthorityCopies(xauthorityCopyFolder());

    EXPECT_FALSE(std::filesystem::exists(copyPath(ending)));
    EXPECT_TRUE(std::filesystem::exists(copyPath(staying)));
    EXPECT_FALSE(std::filesystem::exists(old_copy));
    EXPECT_FALSE(std::filesystem::exists(dead_writers));
    EXPECT_TRUE(std::filesystem::exists(live_writers));
}

// What this thread has read so far (read(2) and the like), by the kernel's count.
uint64_t bytesReadByThisThread()
{
    std::ifstream io("/proc/thread-self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
    {
        if (name == "rchar:")
            return value;
    }
    return 0;
}

// However many processes a user runs in its session, and however large their environments, a
// scan of the session reads a few MiB of them: the newest first, and a display that only the
// newest process names is still found.
TEST(SessionEnvironmentTest, AScanReadsABoundedAmountOfTheSessionsProcesses)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give processes a login session of their own";
    test::ScratchDir scratch;
    test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch.path());
    // Some 40 MiB of environments, ten times what a scan may read.
    constexpr int kProcesses = 40;
    const std::vector<std::string> large =
        test::UserProcesses::largeEnvironment(size_t{1000} * 1024);

    struct Case
    {
        const char* name;
        std::vector<std::string> newest;
        std::string display;
    };
    const Case cases[] = {
        {"no process names a display", {}, ""},
        {"only the newest names one", {"DISPLAY=:77"}, ":77"},
    };
    for (const Case& test_case : cases)
    {
        SCOPED_TRACE(test_case.name);
        std::unique_ptr<test::UserProcesses> processes =
            test::UserProcesses::start(kNobody, large, kProcesses, test_case.newest);
        ASSERT_TRUE(processes);
        LoginSession session = tableSession(processes->sessionId(), kNobody, "");

        const uint64_t before = bytesReadByThisThread();
        const SessionEnvironment environment = sessionEnvironment(session, xauthorityCopyFolder());
        const uint64_t read = bytesReadByThisThread() - before;
        EXPECT_EQ(environment.display, test_case.display);
        // The bound, and what the small files of /proc that tell the processes apart take.
        constexpr uint64_t kBound = uint64_t{4} * 1024 * 1024 + uint64_t{512} * 1024;
        EXPECT_LE(read, kBound);
    }
}

// A socket of root's behind a user's link: root decides what a user's runtime folder holds
// without following a link, anywhere on the way, so that whether a check runs tells the user
// nothing of a place only root can see. The user's own sockets are taken.
TEST(SessionEnvironmentTest, ALinkInTheUsersRuntimeFolderIsNotFollowed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, whose view a link would show";
    test::ScratchDir scratch;
    test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch.path());
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);

    auto makeSocket = [](const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound =
            fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            ::close(fd);
        return bound;
    };
    auto usersFolder = [&](const std::string& name) {
        const std::string path = scratch.file(name);
        return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), kNobody, kNobody) == 0
                   ? path
                   : std::string();
    };
    auto link = [](const std::string& target, const std::string& path) {
        return ::symlink(target.c_str(), path.c_str()) == 0;
    };

    // Root's alone: sockets that a user must not learn of.
    const std::string hidden = scratch.file("root-only");
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    ASSERT_TRUE(makeSocket(hidden + "/bus") && makeSocket(hidden + "/native"));

    const std::string own = usersFolder("own");
    const std::string linked = usersFolder("linked");
    const std::string linked_pulse = usersFolder("linked-pulse");
    ASSERT_FALSE(own.empty() || linked.empty() || linked_pulse.empty());
    ASSERT_EQ(::mkdir((own + "/pulse").c_str(), 0700), 0);
    ASSERT_TRUE(makeSocket(own + "/bus") && makeSocket(own + "/pulse/native") &&
                makeSocket(own + "/wayland-0"));
    ASSERT_TRUE(link(hidden + "/bus", linked + "/bus") && link(hidden, linked + "/pulse") &&
                link(hidden + "/bus", linked + "/wayland-0"));
    ASSERT_EQ(::mkdir((linked_pulse + "/pulse").c_str(), 0700), 0);
    ASSERT_TRUE(link(hidden + "/native", linked_pulse + "/pulse/native"));
    // The runtime folder itself named through a link.
    const std::string through_link = scratch.file("through-link");
    ASSERT_TRUE(link(own, through_link));

    struct Case
    {
        const char* name;
        std::string runtime;
        bool taken;
    };
    const Case cases[] = {
        {"the user's own sockets", own, true},
        {"links to root's sockets and folder", linked, false},
        {"a link inside the user's own pulse folder", linked_pulse, false},
        {"the runtime folder named through a link", through_link, false},
    };
    for (const Case& test_case : cases)
    {
        SCOPED_TRACE(test_case.name);
        std::unique_ptr<test::TestProcess> leader = test::TestProcess::start(
            {"/usr/bin/env", "-i", "XDG_RUNTIME_DIR=" + test_case.runtime, "/bin/sleep", "600"});
        ASSERT_TRUE(leader);
        for (int i = 0; i < 1000 && test::readProcFile(leader->pid(), "comm") != "sleep\n"; ++i)
            ::usleep(10000);
        LoginSession session = tableSession(4000000000u, kNobody, "");
        session.type = "wayland";
        session.leader = leader->pid();

        const SessionEnvironment environment = sessionEnvironment(session, xauthorityCopyFolder());
        if (test_case.taken)
        {
            EXPECT_EQ(environment.runtime_dir, test_case.runtime);
            EXPECT_EQ(environment.bus_address, "unix:path=" + test_case.runtime + "/bus");
            EXPECT_EQ(environment.pulse_server, "unix:" + test_case.runtime + "/pulse/native");
            EXPECT_EQ(environment.wayland_display, "wayland-0");
        }
        else
        {
            EXPECT_EQ(environment.bus_address.find(test_case.runtime), std::string::npos)
                << environment.bus_address;
            EXPECT_EQ(environment.pulse_server.find(test_case.runtime), std::string::npos)
                << environment.pulse_server;
            if (environment.runtime_dir == test_case.runtime)
            {
                EXPECT_EQ(environment.wayland_display, "");
            }
        }
    }
}

} // namespace
} // namespace base::win
