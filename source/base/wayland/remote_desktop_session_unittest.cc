/*
 * Checks how a session starts, takes input and ends, against a real compositor, against mocked
 * services and on a bus that has neither. The fixture's tests share one compositor, and each
 * starts sessions of its own there through options(). The tests that bring about or script a
 * failure for the whole bus start a private one instead. Since the session calls nobody back, the
 * tests that wait for its end alternate dispatch() with a short poll of its descriptor, under a
 * deadline.
 */
#include "base/wayland/remote_desktop_session.h"

#include "base/test/mutter_screen_cast.h"
#include "base/test/private_dbus.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>

namespace base::wayland {

namespace {

using Error = RemoteDesktopSession::Error;

// Linux input event codes.
constexpr int32_t kButtonLeft = 0x110;
// Unsigned where the button code is signed, as the two notify calls take them.
constexpr uint32_t kKeyA = 30;

// The tests share one compositor: it takes seconds to start, and every session is its own.
class RemoteDesktopSessionTest : public testing::Test
{
protected:
    // release() hands ownership to the plain static pointer, so TearDownTestSuite must delete it.
    // A failed start leaves null here, which SetUp() turns into a skip.
    static void SetUpTestSuite() { compositor_ = test::MutterScreenCast::start().release(); }
    static void TearDownTestSuite()
    {
        // Deleting null does nothing, so this also holds for a suite whose compositor did not
        // start.
        delete compositor_;
        compositor_ = nullptr;
    }

    void SetUp() override
    {
        // A skip in SetUp() keeps the test's body from running, which is why the bodies use
        // compositor_ without a check.
        if (!compositor_)
            GTEST_SKIP() << "no test compositor (see the log)";
    }

    // Leaves the connectors empty, which records every monitor. It dereferences compositor_, so it
    // may be called only once SetUp() has let the test through.
    static RemoteDesktopSession::Options options()
    {
        RemoteDesktopSession::Options options;
        options.bus_address = compositor_->busAddress();
        return options;
    }

    static test::MutterScreenCast* compositor_;
};

test::MutterScreenCast* RemoteDesktopSessionTest::compositor_ = nullptr;

TEST_F(RemoteDesktopSessionTest, StartsWithTheMonitorsStreamAndTakesInput)
{
    // Starts as a failure, so that kNone below shows that start() wrote it.
    Error error = Error::kFailed;
    std::string text;
    const auto begin = std::chrono::steady_clock::now();
    std::unique_ptr<RemoteDesktopSession> session =
        RemoteDesktopSession::start(options(), &error, &text);
    // Fatal, unlike most checks here, because the lines below dereference the session.
    ASSERT_TRUE(session) << text << "\n" << compositor_->log();
    // Recorded in the test's report and not checked: the time depends on the machine's load.
    RecordProperty("start_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - begin)
                                        .count()));
    EXPECT_EQ(error, Error::kNone);
    EXPECT_FALSE(session->sessionId().empty());
    EXPECT_TRUE(session->remoteDesktopPath().starts_with("/org/gnome/Mutter/RemoteDesktop/"));
    EXPECT_TRUE(session->screenCastPath().starts_with("/org/gnome/Mutter/ScreenCast/"));
    // Fatal as well, since front() of an empty vector is undefined.
    ASSERT_EQ(session->streams().size(), 1u);
    const RemoteDesktopSession::Stream& stream = session->streams().front();
    EXPECT_NE(stream.node_id, 0u);
    EXPECT_FALSE(stream.connector.empty());
    EXPECT_EQ(stream.position, Point(0, 0));
    EXPECT_EQ(stream.size, Size(compositor_->monitorWidth(), compositor_->monitorHeight()));

    EXPECT_TRUE(session->notifyPointerMotionAbsolute(stream.path, 100, 50));
    // Each press is followed by its release, so that this test leaves no button or key held in the
    // shared compositor.
    EXPECT_TRUE(session->notifyPointerButton(kButtonLeft, true));
    EXPECT_TRUE(session->notifyPointerButton(kButtonLeft, false));
    EXPECT_TRUE(session->notifyPointerAxisDiscrete(RemoteDesktopSession::Axis::kVertical, 1));
    EXPECT_TRUE(session->notifyKeyboardKeycode(kKeyA, true));
    EXPECT_TRUE(session->notifyKeyboardKeycode(kKeyA, false));
    // A stream the session does not have is refused, not taken for another.
    EXPECT_FALSE(
        session->notifyPointerMotionAbsolute("/org/gnome/Mutter/ScreenCast/Stream/none", 1, 1));
    // The refusal above costs only that one call: the session stays open.
    EXPECT_TRUE(session->dispatch());
    EXPECT_FALSE(session->closed());
}

TEST_F(RemoteDesktopSessionTest, SessionsRunSideBySideAndEachEndsAlone)
{
    Error error = Error::kFailed;
    auto first = RemoteDesktopSession::start(options(), &error);
    auto second = RemoteDesktopSession::start(options(), &error);
    ASSERT_TRUE(first && second) << compositor_->log();
    EXPECT_NE(first->sessionId(), second->sessionId());
    EXPECT_NE(first->streams().front().node_id, second->streams().front().node_id);
    // The destructor stops the first session at the compositor while the second runs on over its
    // own connection.
    first.reset();
    EXPECT_TRUE(second->dispatch());
    // dispatch() does not wait, so alone it could answer true before any news arrived. This call
    // needs the compositor's answer, which shows that it still has the second session.
    EXPECT_TRUE(second->notifyPointerMotionAbsolute(second->streams().front().path, 10, 10));
}

// The compositor closing a session while it stays on the bus (GNOME Shell's screen-sharing
// indicator does, and so does the session's own Stop, made here) is told apart from its going.
TEST_F(RemoteDesktopSessionTest, TheCompositorClosingTheSessionIsToldApart)
{
    Error error = Error::kFailed;
    std::unique_ptr<RemoteDesktopSession> session = RemoteDesktopSession::start(options(), &error);
    ASSERT_TRUE(session) << compositor_->log();
    EXPECT_FALSE(session->closedByCompositor());
    sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    // Made directly on the session's connection and not through a method of the session, which
    // therefore has to learn of the end from the bus, as with any other closing.
    ASSERT_GE(sd_bus_call_method(session->bus(), "org.gnome.Mutter.RemoteDesktop",
                                 session->remoteDesktopPath().c_str(),
                                 "org.gnome.Mutter.RemoteDesktop.Session", "Stop", &bus_error,
                                 nullptr, ""),
              0)
        << (bus_error.message ? bus_error.message : "");
    sd_bus_error_free(&bus_error);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // dispatch() comes before the poll because sd-bus may have read the signal already while it
    // waited for the reply to Stop. A message in its queue no longer makes the descriptor
    // readable.
    while (session->dispatch() && std::chrono::steady_clock::now() < deadline)
    {
        // The result is not needed: after data or after 100 ms the loop dispatches again and looks
        // at the deadline.
        pollfd descriptor{session->busFd(), POLLIN, 0};
        ::poll(&descriptor, 1, 100);
    }
    // A loop that ran into its deadline fails here.
    EXPECT_TRUE(session->closed());
    EXPECT_TRUE(session->closedByCompositor()) << session->closeReason();
}

TEST_F(RemoteDesktopSessionTest, AMonitorThatDoesNotExistFailsTheStart)
{
    RemoteDesktopSession::Options named = options();
    named.connectors = {"NO-SUCH-1"};
    Error error = Error::kNone;
    std::string text;
    EXPECT_FALSE(RemoteDesktopSession::start(named, &error, &text));
    EXPECT_EQ(error, Error::kFailed);
    // The text must name the missing monitor, so that the log tells which connector was wrong.
    EXPECT_NE(text.find("NO-SUCH-1"), std::string::npos) << text;
}

// A signal that names the session's objects but comes from another peer than the compositor
// changes nothing.
TEST_F(RemoteDesktopSessionTest, AClosedSignalFromAnotherPeerIsIgnored)
{
    Error error = Error::kFailed;
    auto session = RemoteDesktopSession::start(options(), &error);
    ASSERT_TRUE(session) << compositor_->log();
    sd_bus* other = nullptr;
    // A bare connection: its address and its role as a bus client must be set before it starts. As
    // a client it says hello to the bus and gets a unique name, which is the sender the session
    // sees.
    ASSERT_GE(sd_bus_new(&other), 0);
    ASSERT_GE(sd_bus_set_address(other, compositor_->busAddress().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(other, 1), 0);
    ASSERT_GE(sd_bus_start(other), 0);
    // Path, interface and member are those of the real signal; only the sender differs.
    EXPECT_GE(sd_bus_emit_signal(other, session->remoteDesktopPath().c_str(),
                                 "org.gnome.Mutter.RemoteDesktop.Session", "Closed", ""),
              0);
    // Flushes before closing, since a signal still queued would be lost with the connection and
    // the test would pass without testing anything.
    sd_bus_flush_close_unref(other);
    // A round trip to the compositor: the signal, sent before, has been delivered by then.
    EXPECT_TRUE(session->notifyPointerMotionAbsolute(session->streams().front().path, 1, 1));
    // A signal that arrives during a blocking call is queued, and its handler runs only when the
    // connection is processed. Without this step closed() would say nothing about it.
    EXPECT_TRUE(session->dispatch());
    EXPECT_FALSE(session->closed());
}

// The services played by python3-dbusmock, for the answers the real compositor does not give on
// demand.
TEST(RemoteDesktopSessionMockTest, FailuresOfTheCallsEndTheStartWithTheirKind)
{
    // Python that the mock runs as a method's body. The error's name travels to the caller, and
    // the cases look for its tail, "Error.Failed", in the text.
    constexpr char kRefuse[] =
        "raise dbus.exceptions.DBusException('refused', "
        "name='org.gnome.Mutter.RemoteDesktop.Error.Failed')";
    constexpr char kEmitClosed[] =
        "self.EmitSignal('org.gnome.Mutter.RemoteDesktop.Session', 'Closed', '', [])";
    struct Case
    {
        const char* name;
        bool refuse_create;
        // The body of the mocked Start. Empty, it answers with success and does nothing more; it
        // plays no part when CreateSession is refused.
        const char* start_code;
        Error error;
        const char* text;
    };
    // No case announces a stream, so they differ in what ends the start first. The last one sleeps
    // 8 s, longer than the 5 s a call may take, so the call gives up before the mock answers.
    const Case kCases[] = {
        {"CreateSession refused", true, "", Error::kFailed, "Error.Failed"},
        {"Start refused", false, kRefuse, Error::kFailed, "Error.Failed"},
        {"closed at the start", false, kEmitClosed, Error::kClosed, "closed"},
        {"no stream announced", false, "", Error::kFailed, "in time"},
        // A compositor that hangs is given up on long before the bus's own 25 s.
        {"Start unanswered", false, "import time; time.sleep(8)", Error::kFailed, "timed out"},
    };
    for (const Case& test_case : kCases)
    {
        SCOPED_TRACE(test_case.name);
        // A new bus for each case, so that the service names and object paths, the same in all
        // cases, do not collide.
        auto bus = test::PrivateDbus::start(test::PrivateDbus::Kind::kSession);
        ASSERT_TRUE(bus);
        test::PrivateDbus::Mock* remote_desktop =
            bus->startMock("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                           "org.gnome.Mutter.RemoteDesktop");
        test::PrivateDbus::Mock* screen_cast =
            bus->startMock("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                           "org.gnome.Mutter.ScreenCast");
        ASSERT_TRUE(remote_desktop && screen_cast);
        // The code for Start lands inside a double-quoted Python string, so it may hold neither
        // double quotes nor line breaks; the snippets above quote with single ones. Assigning ret
        // sets what the mocked method returns.
        const std::string create_session =
            test_case.refuse_create
                ? std::string(kRefuse)
                : "self.AddObject('/org/gnome/Mutter/RemoteDesktop/Session/u1', "
                  "'org.gnome.Mutter.RemoteDesktop.Session', {'SessionId': 'mock-1'}, "
                  "[('Start', '', '', \"" +
                      std::string(test_case.start_code) +
                      "\"), ('Stop', '', '', '')])\n"
                      "ret = dbus.ObjectPath('/org/gnome/Mutter/RemoteDesktop/Session/u1')";
        ASSERT_TRUE(remote_desktop->addMethod("", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                                              "", "o", create_session));
        // RecordMonitor creates the stream's object and returns its path but emits no signal, so
        // the session knows the stream and waits in vain for its node.
        ASSERT_TRUE(screen_cast->addMethod(
            "", "org.gnome.Mutter.ScreenCast", "CreateSession", "a{sv}", "o",
            "self.AddObject('/org/gnome/Mutter/ScreenCast/Session/u1', "
            "'org.gnome.Mutter.ScreenCast.Session', {}, [('RecordMonitor', 'sa{sv}', 'o', "
            "\"self.AddObject('/org/gnome/Mutter/ScreenCast/Stream/u1', "
            "'org.gnome.Mutter.ScreenCast.Stream', {}, []); "
            "ret = dbus.ObjectPath('/org/gnome/Mutter/ScreenCast/Stream/u1')\")])\n"
            "ret = dbus.ObjectPath('/org/gnome/Mutter/ScreenCast/Session/u1')"));

        RemoteDesktopSession::Options options;
        options.bus_address = bus->address();
        // Named, because the mocks offer no list of monitors.
        options.connectors = {"Meta-0"};
        // Shortens the wait for the streams from the default 10 s; the time-out of the single
        // calls is separate.
        options.start_timeout = std::chrono::milliseconds(500);
        Error error = Error::kNone;
        std::string text;
        EXPECT_FALSE(RemoteDesktopSession::start(options, &error, &text));
        EXPECT_EQ(error, test_case.error) << text << "\n" << remote_desktop->log();
        EXPECT_NE(text.find(test_case.text), std::string::npos) << text;
    }
}

// A session bus without GNOME's services: another desktop, or a session without its compositor.
TEST(RemoteDesktopSessionUnavailableTest, ABusWithoutTheServicesIsUnavailable)
{
    std::unique_ptr<test::PrivateDbus> bus =
        test::PrivateDbus::start(test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(bus);
    RemoteDesktopSession::Options options;
    options.bus_address = bus->address();
    Error error = Error::kNone;
    std::string text;
    EXPECT_FALSE(RemoteDesktopSession::start(options, &error, &text));
    EXPECT_EQ(error, Error::kUnavailable) << text;

    // No socket exists at this path, so here the connection itself fails, while above the bus
    // answered but nobody owned the names. Both are the same kind of error, as trying again helps
    // neither.
    options.bus_address = "unix:path=" + bus->folder() + "/no-bus";
    EXPECT_FALSE(RemoteDesktopSession::start(options, &error, &text));
    EXPECT_EQ(error, Error::kUnavailable) << text;
}

// The compositor dying mid-session ends the session; its owner learns it at the next dispatch.
TEST(RemoteDesktopSessionEndTest, AKilledCompositorClosesTheSession)
{
    // A compositor of its own, since the test kills it and the shared one must outlive its suite.
    std::unique_ptr<test::MutterScreenCast> compositor = test::MutterScreenCast::start();
    if (!compositor)
        GTEST_SKIP() << "no test compositor (see the log)";
    RemoteDesktopSession::Options options;
    options.bus_address = compositor->busAddress();
    Error error = Error::kFailed;
    auto session = RemoteDesktopSession::start(options, &error);
    ASSERT_TRUE(session) << compositor->log();

    compositor->killMutter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (session->dispatch() && std::chrono::steady_clock::now() < deadline)
    {
        pollfd descriptor{session->busFd(), POLLIN, 0};
        ::poll(&descriptor, 1, 100);
    }
    EXPECT_TRUE(session->closed());
    // Leaving the bus is not the Closed signal: an owner can tell a crash from a session stopped
    // on purpose.
    EXPECT_FALSE(session->closedByCompositor());
    EXPECT_NE(session->closeReason().find("left the bus"), std::string::npos)
        << session->closeReason();
    // Input after the end is answered with false.
    EXPECT_FALSE(session->notifyKeyboardKeycode(kKeyA, true));
}

} // namespace

} // namespace base::wayland
