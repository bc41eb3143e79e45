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
constexpr uint32_t kKeyA = 30;

// The tests share one compositor: it takes seconds to start, and every session is its own.
class RemoteDesktopSessionTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { compositor_ = test::MutterScreenCast::start().release(); }
    static void TearDownTestSuite()
    {
        delete compositor_;
        compositor_ = nullptr;
    }

    void SetUp() override
    {
        if (!compositor_)
            GTEST_SKIP() << "no test compositor (see the log)";
    }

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
    Error error = Error::kFailed;
    std::string text;
    const auto begin = std::chrono::steady_clock::now();
    std::unique_ptr<RemoteDesktopSession> session =
        RemoteDesktopSession::start(options(), &error, &text);
    ASSERT_TRUE(session) << text << "\n" << compositor_->log();
    RecordProperty("start_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - begin)
                                        .count()));
    EXPECT_EQ(error, Error::kNone);
    EXPECT_FALSE(session->sessionId().empty());
    EXPECT_TRUE(session->remoteDesktopPath().starts_with("/org/gnome/Mutter/RemoteDesktop/"));
    EXPECT_TRUE(session->screenCastPath().starts_with("/org/gnome/Mutter/ScreenCast/"));
    ASSERT_EQ(session->streams().size(), 1u);
    const RemoteDesktopSession::Stream& stream = session->streams().front();
    EXPECT_NE(stream.node_id, 0u);
    EXPECT_FALSE(stream.connector.empty());
    EXPECT_EQ(stream.position, Point(0, 0));
    EXPECT_EQ(stream.size, Size(compositor_->monitorWidth(), compositor_->monitorHeight()));

    EXPECT_TRUE(session->notifyPointerMotionAbsolute(stream.path, 100, 50));
    EXPECT_TRUE(session->notifyPointerButton(kButtonLeft, true));
    EXPECT_TRUE(session->notifyPointerButton(kButtonLeft, false));
    EXPECT_TRUE(session->notifyPointerAxisDiscrete(RemoteDesktopSession::Axis::kVertical, 1));
    EXPECT_TRUE(session->notifyKeyboardKeycode(kKeyA, true));
    EXPECT_TRUE(session->notifyKeyboardKeycode(kKeyA, false));
    // A stream the session does not have is refused, not taken for another.
    EXPECT_FALSE(
        session->notifyPointerMotionAbsolute("/org/gnome/Mutter/ScreenCast/Stream/none", 1, 1));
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
    first.reset();
    EXPECT_TRUE(second->dispatch());
    EXPECT_TRUE(second->notifyPointerMotionAbsolute(second->streams().front().path, 10, 10));
}

TEST_F(RemoteDesktopSessionTest, AMonitorThatDoesNotExistFailsTheStart)
{
    RemoteDesktopSession::Options named = options();
    named.connectors = {"NO-SUCH-1"};
    Error error = Error::kNone;
    std::string text;
    EXPECT_FALSE(RemoteDesktopSession::start(named, &error, &text));
    EXPECT_EQ(error, Error::kFailed);
    EXPECT_NE(text.find("NO-SUCH-1"), std::string::npos) << text;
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

    options.bus_address = "unix:path=" + bus->folder() + "/no-bus";
    EXPECT_FALSE(RemoteDesktopSession::start(options, &error, &text));
    EXPECT_EQ(error, Error::kUnavailable) << text;
}

// The compositor dying mid-session ends the session; its owner learns it at the next dispatch.
TEST(RemoteDesktopSessionEndTest, AKilledCompositorClosesTheSession)
{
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
    EXPECT_NE(session->closeReason().find("left the bus"), std::string::npos)
        << session->closeReason();
    EXPECT_FALSE(session->notifyKeyboardKeycode(kKeyA, true));
}

} // namespace

} // namespace base::wayland
