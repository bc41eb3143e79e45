/*
 * Exercises the login session table, the lookups built on it and the monitor that reports its
 * changes. The fixture points ORVINTA_ROOT at a scratch directory, so a test writes a table there,
 * as structs or as raw text, and reads it back through the query functions, SessionInfo,
 * SessionEnumerator or LoginSessionMonitor. The monitor tests also need a MessageLoop on the test
 * thread, because events arrive only while that loop runs. The process test must run as root,
 * since it starts a child under another user id.
 */
#include "base/win/login_session_win.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/message_loop/message_loop.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/win/login_session_monitor_win.h"
#include "base/win/session_enumerator.h"
#include "base/win/session_info.h"
#include "base/test/user_processes.h"

namespace base::win {

namespace {

using base::test::kNobody;

// Sets just the fields the tests vary; the rest keep their defaults, so a whole-struct comparison
// after a round trip also covers fields nobody set.
LoginSession session(uint32_t id, uid_t uid, uint32_t state, std::string display = ":5")
{
    LoginSession s;
    s.id = id;
    s.uid = uid;
    s.connect_state = state;
    s.display = std::move(display);
    return s;
}

// Stores the text exactly as given, malformed lines included. The folder is made first because an
// ofstream does not create directories, and the temporary stream closes within the statement, so
// the text is on disk on return.
void writeRawTable(const std::string& text)
{
    std::filesystem::create_directories(sessionTablePath().parent_path());
    std::ofstream(sessionTablePath()) << text;
}

// Each test reads and writes the session table of its own root.
class LoginSessionTest : public testing::Test
{
protected:
    // Must stay declared before root_, whose initializer uses its path; the variable is then also
    // restored before the directory object is destroyed.
    test::ScratchDir scratch_;
    test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
};

TEST_F(LoginSessionTest, TableRoundTripsBehindTheServicesSession)
{
    // The expectations below count on sessions coming from the table, so the test ends here where
    // logind supplies them.
    ASSERT_FALSE(loginSessionsFromLogind());

    // Without a table there is only the services session, and no console.
    std::vector<LoginSession> sessions;
    ASSERT_TRUE(enumerateLoginSessions(&sessions));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, kServicesSessionId);
    EXPECT_EQ(sessions[0].session_name, "Services");
    EXPECT_EQ(activeConsoleSessionId(), kInvalidSessionId);

    // The blank in the path shows that fields are not split at spaces.
    LoginSession remote = session(7, kNobody, WTSConnected, ":9");
    remote.xauthority = "/tmp/some dir/.Xauthority";
    remote.session_name = "RDP-Tcp#1";
    remote.client_name = "LAPTOP";
    // A Wayland session names its kind and the process whose environment tells its variables.
    LoginSession wayland = session(5, kNobody, WTSActive);
    wayland.type = "wayland";
    wayland.leader = 4242;
    const std::vector<LoginSession> written = {session(3, 0, WTSDisconnected), remote, wayland};
    ASSERT_TRUE(writeSessionTable(written));

    ASSERT_TRUE(enumerateLoginSessions(&sessions));
    ASSERT_EQ(sessions.size(), 4u);
    // Index 0 is the services session, so written[0], session 3, comes back as sessions[1]. The
    // user name was left unset when writing; reading derives it from the uid.
    for (size_t i = 0; i < written.size(); ++i)
    {
        LoginSession expected = written[i];
        expected.user_name = expected.uid == 0 ? "root" : "nobody";
        EXPECT_EQ(sessions[i + 1], expected) << i;
    }
    // Of the written sessions only 5 is active: 3 is disconnected and 7 merely connected.
    EXPECT_EQ(activeConsoleSessionId(), 5u);

    LoginSession found;
    ASSERT_TRUE(queryLoginSession(7, &found));
    EXPECT_EQ(found.xauthority, "/tmp/some dir/.Xauthority");
    // Cleared first, so that ENOENT can only stem from the failing lookup.
    errno = 0;
    EXPECT_FALSE(queryLoginSession(8, &found));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LoginSessionTest, BadLinesAreSkippedAndTheRestKept)
{
    writeRawTable(
        "# comment\n"
        "\n"
        "4\t0\tactive\t:1\n"                   // state names are not case-sensitive
        "0\t0\tACTIVE\n"                       // the services session's id is reserved
        "4294967295\t0\tACTIVE\n"              // so is the invalid id
        "x\t0\tACTIVE\n"                       // not a number
        "6\t0\tSLEEPING\n"                     // no such state
        "7\t0\n"                               // too few fields
        "4\t65534\tIDLE\n"                     // a second session 4
        "9\t65534\tDISCONNECTED\r\n"           // a line ended by CR LF
        "10\t0\tACTIVE\t\t\t\t\t\tx11\t-3\n"); // a leader that is no process id
    std::vector<LoginSession> sessions;
    ASSERT_TRUE(enumerateLoginSessions(&sessions));
    // The services session plus the lines for 4, 9 and 10. Each other line is dropped alone,
    // without failing the read.
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_EQ(sessions[3].type, "x11");
    // A bad leader costs only that field and not the whole line. The empty fields before x11 still
    // hold their places.
    EXPECT_EQ(sessions[3].leader, 0);
    EXPECT_EQ(sessions[1].id, 4u);
    // The first line with an id wins: the later one for 4 would have given IDLE and no display.
    EXPECT_EQ(sessions[1].connect_state, WTSActive);
    EXPECT_EQ(sessions[1].display, ":1");
    EXPECT_EQ(sessions[2].id, 9u);
    EXPECT_EQ(sessions[2].connect_state, WTSDisconnected);
}

TEST_F(LoginSessionTest, TableOthersCanWriteIsRefused)
{
    ASSERT_TRUE(writeSessionTable({session(4, 0, WTSActive)}));
    // The content stays valid, so only the write permission for group and others can cause the
    // refusal.
    ASSERT_EQ(::chmod(sessionTablePath().c_str(), 0666), 0);

    std::vector<LoginSession> sessions;
    errno = 0;
    EXPECT_FALSE(enumerateLoginSessions(&sessions));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(activeConsoleSessionId(), kInvalidSessionId);
    SessionEnumerator enumerator;
    // A refused table yields not even the services session, unlike a table that does not exist.
    EXPECT_TRUE(enumerator.isAtEnd());
}

TEST_F(LoginSessionTest, ProcessesBelongToTheirUsersSession)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to start a process as another user";

    // With no table, a process belongs to the services session.
    uint32_t id = 0;
    ASSERT_TRUE(processIdToSessionId(::getpid(), &id));
    EXPECT_EQ(id, kServicesSessionId);

    // The user's active session wins over one listed earlier.
    ASSERT_TRUE(writeSessionTable({session(4, kNobody, WTSDisconnected),
                                   session(6, kNobody, WTSActive), session(8, 0, WTSIdle)}));
    // This process runs as uid 0, and session 8 is the only one of that user, so it is chosen
    // although it is merely idle.
    ASSERT_TRUE(processIdToSessionId(::getpid(), &id));
    EXPECT_EQ(id, 8u);

    // The child sends a byte once it has changed its user. Without that wait the parent could
    // query it while it is still root and get session 8.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(ready[0]);
        // The group goes first, because after setuid() the process no longer has the right to
        // change it.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(1);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that exits early makes this read return
    // 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    EXPECT_TRUE(processIdToSessionId(child, &id));
    EXPECT_EQ(id, 6u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The child has been killed and reaped, so its id no longer names a process; unreaped, it
    // would linger as a zombie.
    errno = 0;
    EXPECT_FALSE(processIdToSessionId(child, &id));
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(LoginSessionTest, SessionInfoAndEnumerator)
{
    LoginSession remote = session(7, kNobody, WTSConnected);
    remote.session_name = "RDP-Tcp#1";
    remote.client_name = "LAPTOP";
    ASSERT_TRUE(writeSessionTable({remote}));

    SessionInfo info(7);
    ASSERT_TRUE(info.isValid());
    EXPECT_EQ(info.sessionId(), 7u);
    EXPECT_EQ(info.connectState(), static_cast<uint32_t>(WTSConnected));
    EXPECT_EQ(info.userName(), "nobody");
    EXPECT_EQ(info.winStationName(), "RDP-Tcp#1");
    EXPECT_EQ(info.domain(), netbiosComputerName());
    EXPECT_EQ(info.clientName16(), L"LAPTOP");

    // An unknown id gives an invalid object whose accessors answer with empty strings.
    SessionInfo missing(8);
    EXPECT_FALSE(missing.isValid());
    EXPECT_EQ(missing.userName(), "");
    EXPECT_EQ(missing.winStationName(), "");
    EXPECT_EQ(missing.domain(), "");
    EXPECT_EQ(missing.clientName16(), L"");

    SessionEnumerator enumerator;
    std::vector<std::string> seen;
    for (; !enumerator.isAtEnd(); enumerator.advance())
    {
        seen.push_back(std::to_string(enumerator.sessionId()) + " " + enumerator.sessionName() +
                       " " + enumerator.userName() + " " + enumerator.domainName());
        EXPECT_EQ(enumerator.hostName(), netbiosComputerName());
    }
    const std::string domain = netbiosComputerName();
    // The services session has no user and no domain, which leaves two trailing spaces in its
    // entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"0 Services  ", "7 RDP-Tcp#1 nobody " + domain}));
}

TEST(SessionInfoTest, ConnectStateNames)
{
    // The position is the state's value: ACTIVE is 0 and INIT is 9, so 10 is the first value
    // without a name.
    const char* names[] = {"ACTIVE", "CONNECTED", "CONNECT_QUERY", "SHADOW", "DISCONNECTED",
                           "IDLE",   "LISTEN",    "RESET",         "DOWN",   "INIT"};
    for (uint32_t state = 0; state < std::size(names); ++state)
        EXPECT_STREQ(SessionInfo::connectStateToString(state), names[state]);
    EXPECT_STREQ(SessionInfo::connectStateToString(10), "UNKNOWN");
    EXPECT_STREQ(SessionInfo::connectStateToString(0xFFFFFFFF), "UNKNOWN");
}

TEST(NetbiosNameTest, FirstLabelUpperCaseAtMost15)
{
    std::ifstream file("/proc/sys/kernel/hostname");
    std::string host;
    file >> host;
    // A host called workstation-number-7.lan gives WORKSTATION-NUM: the part before the dot, cut
    // to 15 characters. Without a dot, find() returns npos and the whole name is kept.
    std::string expected = host.substr(0, host.find('.')).substr(0, 15);
    for (char& ch : expected)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(netbiosComputerName(), expected);
}

// Turns each callback into a line of text, so a test can compare the kind, order and number of
// events at once. It can also stop the monitor from within a change callback.
class RecordingSessionListener : public LoginSessionMonitor::Listener
{
public:
    void onLoginSessionAdded(const LoginSession& session) override
    {
        events.push_back("added " + std::to_string(session.id));
    }
    void onLoginSessionRemoved(const LoginSession& session) override
    {
        events.push_back("removed " + std::to_string(session.id));
    }
    void onLoginSessionChanged(const LoginSession& before, const LoginSession& after) override
    {
        events.push_back("changed " + std::to_string(before.id) + " " +
                         connectStateName(before.connect_state) + " -> " +
                         connectStateName(after.connect_state));
        if (stop_on_change)
            stop_on_change->stop();
    }

    std::vector<std::string> events;
    // Not owned; null leaves the monitor running.
    LoginSessionMonitor* stop_on_change = nullptr;
};

TEST_F(LoginSessionTest, MonitorReportsSessionsComingChangingAndLeaving)
{
    // Declared first, so it outlives the monitor that depends on it.
    MessageLoop loop(MessageLoop::TYPE_DEFAULT);
    // Known sessions at the start are not reported.
    ASSERT_TRUE(writeSessionTable({session(4, 0, WTSActive)}));

    RecordingSessionListener listener;
    LoginSessionMonitor monitor;
    ASSERT_TRUE(monitor.start(&listener));

    // Waits for at least the expected number of events, then compares exactly and clears the list,
    // so each step starts empty. A surplus event that arrives late makes the next step fail.
    auto expect = [&](std::vector<std::string> events) {
        EXPECT_TRUE(test::runLoopUntil([&] { return listener.events.size() >= events.size(); }));
        EXPECT_EQ(listener.events, events);
        listener.events.clear();
    };

    ASSERT_TRUE(writeSessionTable({session(4, 0, WTSActive), session(5, kNobody, WTSConnected)}));
    expect({"added 5"});

    ASSERT_TRUE(
        writeSessionTable({session(4, 0, WTSDisconnected), session(5, kNobody, WTSActive)}));
    expect({"changed 4 ACTIVE -> DISCONNECTED", "changed 5 CONNECTED -> ACTIVE"});

    // A change that leaves every session as it was is no event.
    ASSERT_TRUE(
        writeSessionTable({session(4, 0, WTSDisconnected), session(5, kNobody, WTSActive)}));
    // Removing the file counts as all its sessions leaving. There was no wait after the rewrite
    // above, so an event from it would show up before these two.
    std::filesystem::remove(sessionTablePath());
    expect({"removed 4", "removed 5"});

    // The listener may stop the monitor from inside a callback; nothing comes after.
    listener.stop_on_change = &monitor;
    // Additions do not trigger the stop, so both are still reported.
    ASSERT_TRUE(writeSessionTable({session(4, 0, WTSActive), session(5, kNobody, WTSActive)}));
    expect({"added 4", "added 5"});
    ASSERT_TRUE(writeSessionTable({session(4, 0, WTSIdle), session(5, kNobody, WTSIdle)}));
    // Both sessions changed in one write, but the stop during the first callback holds back the
    // event for 5.
    expect({"changed 4 ACTIVE -> IDLE"});
    ASSERT_TRUE(writeSessionTable({}));
    // Silence cannot be awaited by a condition, so the loop simply runs for a while.
    test::runLoopFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(listener.events.empty());
}

TEST_F(LoginSessionTest, MonitorFindsATableFolderMadeLater)
{
    MessageLoop loop(MessageLoop::TYPE_DEFAULT);
    RecordingSessionListener listener;
    LoginSessionMonitor monitor;
    // Starting succeeds although nothing has been written under the scratch root yet.
    ASSERT_TRUE(monitor.start(&listener));

    ASSERT_TRUE(writeSessionTable({session(4, 0, WTSActive)}));
    EXPECT_TRUE(test::runLoopUntil([&] { return !listener.events.empty(); }));
    EXPECT_EQ(listener.events, std::vector<std::string>{"added 4"});
}

} // namespace

} // namespace base::win
