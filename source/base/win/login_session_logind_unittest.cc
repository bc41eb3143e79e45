// The session layer on a machine where logind runs: the real sd-login reads a fake logind state
// folder (a private mount namespace) and sd-bus asks a mocked logind on a private system bus.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/test/fake_logind.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"
#include "base/test/x_server_stand_in.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/win/session_environment_win.h"
#include "base/win/user_process_win.h"
#include "base/test/user_processes.h"

namespace base::win {
namespace {

using base::test::kNobody;
constexpr gid_t kNogroup = 65534;
// In seconds. A leader has to stay alive while the sessions are read, since a process that has
// ended shows no environment.
constexpr auto kLongSleep = "600";

// A process standing for a session's leader, with exactly |environment|.
std::unique_ptr<test::TestProcess> startLeader(const std::vector<std::string>& environment)
{
    // With -i, env starts from nothing and adds just the NAME=value arguments, so no variable of
    // the test's own environment reaches the leader. For {"A=1"} the command is "/usr/bin/env -i
    // A=1 /bin/sleep 600".
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"/bin/sleep", kLongSleep});
    return test::TestProcess::start(argv);
}

// Waits until the process runs its last program (env has replaced itself with sleep).
bool waitForExec(pid_t pid)
{
    // 500 tries 10 ms apart, so about 5 seconds at most. Before the exec, /proc would still show
    // the environment that env itself was started with, not the one given to the leader.
    for (int i = 0; i < 500; ++i)
    {
        std::ifstream stream("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (std::getline(stream, name) && name == "sleep")
            return true;
        ::usleep(10000);
    }
    return false;
}

// Leaves a socket file at |path| with nobody listening: closing the descriptor does not remove the
// file that bind() made. That is enough for code that looks for the socket without connecting to
// it.
bool makeSocket(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// Puts a space between entries only: {"A=1", "B=2"} gives "A=1 B=2", and an empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& entries)
{
    std::string text;
    for (const std::string& entry : entries)
        text += (text.empty() ? "" : " ") + entry;
    return text;
}

// One line of text for each session, compared as a whole at the end of the test. The leader's pid
// differs from run to run, so only its presence is written.
std::string describe(const LoginSession& session)
{
    std::ostringstream out;
    out << session.id << " uid " << session.uid << " " << connectStateName(session.connect_state)
        << " " << session.type << " display '" << session.display << "' seat '"
        << session.session_name << "' client '" << session.client_name << "'"
        << (session.locked ? " locked" : "") << (session.leader > 0 ? " with leader" : "") << "\n";
    return out.str();
}

class LogindSessionsTest : public testing::Test
{
protected:
    // A skip in SetUp keeps the test body from running, so the body can use logind_ without
    // checking it for null.
    void SetUp() override
    {
        logind_ = test::FakeLogind::start();
        if (!logind_)
            GTEST_SKIP() << "needs a private mount namespace (root, outside a chroot), dbus-daemon "
                            "and dbusmock";
    }

    std::unique_ptr<test::FakeLogind> logind_;
    test::ScratchDir scratch_;
};

// Sessions, their states and locks come from logind; each session's environment is found from
// its leader, the X server's command line or the user's runtime folder; a Wayland session says
// so; the agent's environment block carries it all.
TEST_F(LogindSessionsTest, SessionsAndTheirEnvironmentComeFromLogind)
{
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of ":" + std::to_string(...) in
    // an optimized build.
    auto displayName = [](int base) {
        std::string name(1, ':');
        name += std::to_string(base + ::getpid() % 1000);
        return name;
    };
    // The pid makes it unlikely that two runs at once use the same display. The remainder is below
    // 1000 and the bases are 1000 apart, so the three names of one run cannot meet. With pid 12345
    // they are ":6345", ":7345" and ":8345".
    const std::string x_display = displayName(6000);
    const std::string server_display = displayName(7000);
    const std::string forged_display = displayName(8000);

    // A user's runtime folder as logind makes it, named by the leader's environment.
    const std::string runtime = scratch_.file("runtime");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNogroup), 0);
    // UNRELATED is missing from every expected line below: a leader's variable that has nothing to
    // do with the session must not be passed on.
    std::unique_ptr<test::TestProcess> desktop_leader = startLeader({
        "XDG_RUNTIME_DIR=" + runtime,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
        "XAUTHORITY=" + runtime + "/Xauthority",
        "PULSE_SERVER=unix:" + runtime + "/pulse/native",
        "UNRELATED=1",
    });
    // No sockets are made in |runtime|, and this leader names no bus or sound server, so the line
    // expected for its session has neither address.
    std::unique_ptr<test::TestProcess> wayland_leader =
        startLeader({"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + runtime});
    // A display manager's session: the leader knows nothing; the X server names its cookie file,
    // which only root may read.
    std::unique_ptr<test::TestProcess> greeter_leader = startLeader({});
    const std::string server_cookie = scratch_.file("server-cookie");
    std::ofstream(server_cookie) << "cookie of the server";
    ASSERT_EQ(::chmod(server_cookie.c_str(), 0600), 0);
    // Nothing but this command line leads from session 9 to the cookie: it holds the session's
    // display and, after -auth, the path of the file. There is no setpriv in front, so the process
    // keeps the test's own user.
    std::unique_ptr<test::TestProcess> x_server =
        test::startStandIn({}, test::stageShellAs(scratch_.path(), "Xorg"),
                           {"Xorg", server_display, "-auth", server_cookie, "-nolisten", "tcp"});
    // A program of the user that poses as the X server of its session and names a file of root's.
    const std::string secret = scratch_.file("secret");
    std::ofstream(secret) << "root's secret";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // The arguments have the same form as those of the server above. What differs is the process
    // itself: setpriv gives it the ids of an ordinary user, and its program is /bin/sh.
    std::unique_ptr<test::TestProcess> forger =
        test::startStandIn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                           "/bin/sh", {"Xorg", forged_display, "-auth", secret});
    ASSERT_TRUE(desktop_leader && wayland_leader && greeter_leader && x_server && forger);
    ASSERT_TRUE(waitForExec(desktop_leader->pid()) && waitForExec(wayland_leader->pid()) &&
                waitForExec(greeter_leader->pid()));

    using Session = test::FakeLogind::Session;
    // The sessions are added in another order than the result lists them, which is by rising
    // number. "c2" is not a number and comes out as 2147483650, which is 0x80000002: the top bit
    // set, with the 2 below it.
    ASSERT_TRUE(logind_->addSession(
        Session{"c2", kNobody, "nobody", false, "wayland", "", "", wayland_leader->pid()}));
    ASSERT_TRUE(logind_->addSession(Session{"9", kNobody, "nobody", false, "x11", server_display,
                                            "laptop", greeter_leader->pid()}));
    ASSERT_TRUE(logind_->addSession(
        Session{"7", kNobody, "nobody", true, "x11", x_display, "", desktop_leader->pid()}));
    // Shares the leader of session 9, which knows nothing, so whatever differs between the two
    // sessions' environments comes from their displays and the X servers found for them.
    ASSERT_TRUE(logind_->addSession(
        Session{"10", kNobody, "nobody", false, "x11", forged_display, "", greeter_leader->pid()}));
    ASSERT_TRUE(logind_->setLocked("7", true));

    // The code inside only gathers text, and the comparison is made outside. A step that fails
    // returns its reason in that text, so the mismatch printed by the test shows how far it got.
    const std::string result = logind_->runInside([&] {
        std::string out;
        if (!loginSessionsFromLogind())
            return std::string("sessions not taken from logind");
        std::vector<LoginSession> sessions;
        if (!enumerateLoginSessions(&sessions))
            return std::string("enumeration failed");
        for (const LoginSession& session : sessions)
            out += describe(session);
        // Session 7 is the only one added as active, hence "console 7" in the expected text.
        out += "console " + std::to_string(activeConsoleSessionId()) + "\n";

        // The runtime folder that logind makes, where the leader names none.
        const std::string user_runtime = "/run/user/" + std::to_string(kNobody);
        // Has to exist before the loop below, because the lines expected for sessions 9 and 10
        // name the two sockets in it.
        std::filesystem::create_directories(user_runtime + "/pulse");
        if (::chown(user_runtime.c_str(), kNobody, kNogroup) != 0 ||
            !makeSocket(user_runtime + "/bus") || !makeSocket(user_runtime + "/pulse/native"))
        {
            return std::string("runtime folder not made");
        }

        // The order here is the order of the expected lines. 0x80000002 is the session added as
        // "c2".
        for (uint32_t id : {7u, 0x80000002u, 9u, 10u})
        {
            LoginSession session;
            if (!queryLoginSession(id, &session))
                return out + "query failed";
            // Besides returning the variables, this call is what leaves a cookie copy in the
            // folder passed to it, so the checks of the copies have to follow the loop.
            const SessionEnvironment environment =
                sessionEnvironment(session, xauthorityCopyFolder());
            out += std::to_string(id) + (environment.wayland ? " wayland" : "") + ": " +
                   joined(environment.entries()) + "\n";
        }

        // substr(1) drops the colon: display ":8345" would have the copy "65534-8345". The
        // expected text has no such line, so a copy of the forged server's file fails the
        // comparison.
        if (std::filesystem::exists("/run/orvinta-xauth/65534-" + forged_display.substr(1)))
            out += "root's file copied for the user\n";
        struct stat copy;
        const std::string copy_path = "/run/orvinta-xauth/65534-" + server_display.substr(1);
        std::ifstream copy_stream(copy_path);
        std::string cookie;
        std::getline(copy_stream, cookie);
        // A missing copy adds no line, which fails the comparison as well. The mode is printed in
        // decimal: 0600 is 6 * 64 = 384. The mask removes the file type bits.
        if (::stat(copy_path.c_str(), &copy) == 0)
        {
            out += "copy uid " + std::to_string(copy.st_uid) + " mode " +
                   std::to_string(copy.st_mode & 0777) + " '" + cookie + "'\n";
        }

        ScopedHandle token;
        EnvironmentBlock block;
        // The block expected for session 7 starts with the user's own variables, HOME to PATH, and
        // goes on with the same entries as the "7:" line.
        if (!wtsQueryUserToken(7, &token) || !createEnvironmentBlock(token.get(), &block))
            return out + "no environment block";
        out += "block: " + joined(block.entries) + "\n";
        return out;
    });

    const std::string copy_path = "/run/orvinta-xauth/65534-" + server_display.substr(1);
    const std::string user_runtime = "/run/user/65534";
    // Session 0 stands first although it was never added; its uid 4294967295 is -1 in 32 unsigned
    // bits, and its empty type leaves two spaces before "display". The line for session 10 has no
    // XAUTHORITY, since the file named by the forged server is not handed on.
    EXPECT_EQ(result,
              "0 uid 4294967295 DISCONNECTED  display '' seat 'Services' client ''\n"
              "7 uid 65534 ACTIVE x11 display '" +
                  x_display +
                  "' seat 'seat0' client '' locked"
                  " with leader\n"
                  "9 uid 65534 DISCONNECTED x11 display '" +
                  server_display +
                  "' seat 'seat0' client "
                  "'laptop' with leader\n"
                  "10 uid 65534 DISCONNECTED x11 display '" +
                  forged_display +
                  "' seat 'seat0' client "
                  "'' with leader\n"
                  "2147483650 uid 65534 DISCONNECTED wayland display '' seat 'seat0' client '' with"
                  " leader\n"
                  "console 7\n"
                  "7: DISPLAY=" +
                  x_display + " XAUTHORITY=" + runtime + "/Xauthority XDG_RUNTIME_DIR=" + runtime +
                  " DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime +
                  "/bus PULSE_SERVER=unix:" + runtime +
                  "/pulse/native\n"
                  "2147483650 wayland: XDG_RUNTIME_DIR=" +
                  runtime +
                  " WAYLAND_DISPLAY=wayland-0 XDG_SESSION_TYPE=wayland\n"
                  "9: DISPLAY=" +
                  server_display + " XAUTHORITY=" + copy_path + " XDG_RUNTIME_DIR=" + user_runtime +
                  " DBUS_SESSION_BUS_ADDRESS=unix:path=" + user_runtime +
                  "/bus PULSE_SERVER=unix:" + user_runtime +
                  "/pulse/native\n"
                  "10: DISPLAY=" +
                  forged_display + " XDG_RUNTIME_DIR=" + user_runtime +
                  " DBUS_SESSION_BUS_ADDRESS=unix:path=" + user_runtime +
                  "/bus PULSE_SERVER=unix:" + user_runtime +
                  "/pulse/native\n"
                  "copy uid 65534 mode 384 'cookie of the server'\n"
                  "block: HOME=/nonexistent USER=nobody LOGNAME=nobody SHELL=/usr/sbin/nologin "
                  "PATH=/usr/local/bin:/usr/bin:/bin DISPLAY=" +
                  x_display + " XAUTHORITY=" + runtime + "/Xauthority XDG_RUNTIME_DIR=" + runtime +
                  " DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime +
                  "/bus PULSE_SERVER=unix:" + runtime + "/pulse/native\n");
}

} // namespace
} // namespace base::win
