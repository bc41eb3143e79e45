// The system service's pipe for the desktop applications: a connection belongs to the login
// session of the process at its other end, and only that session's user may speak for it.

#include "host/service/user_session_manager.h"

#include "base/ipc/test/child_process.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/test/log_capture.h"
#include "base/test/test_loop.h"
#include "host/service/test/agent_test_environment.h"
#include "host/shared/test/fake_ui.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace host {
namespace {

using namespace std::chrono_literals;

class UserSessionManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(environment_.isReady());
        manager_ = std::make_unique<UserSessionManager>(loop_.taskRunner());
        manager_->start();
    }

    void TearDown() override { manager_.reset(); }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    test::AgentTestEnvironment environment_;
    std::unique_ptr<UserSessionManager> manager_;
};

// The session's own user gets a user session, which ends with its pipe; a process of a user
// who is not logged on to its session (here: root, in the services session) is turned away.
TEST_F(UserSessionManagerTest, OnlyTheSessionsUserIsServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";

    test::FakeUi stranger;
    ASSERT_TRUE(stranger.connect(UserSessionManager::kUiChannelId));
    ASSERT_TRUE(stranger.waitForDisconnect());
    EXPECT_EQ(manager_->sessionCount(), 0u);

    base::test::ChildProcess application;
    ASSERT_TRUE(
        application.start({base::test::helperPath(), "--as-user",
                           std::to_string(test::AgentTestEnvironment::nobodyUid()), "connect",
                           base::utf8FromWide(UserSessionManager::kUiChannelId)}));
    ASSERT_TRUE(base::test::runLoopUntil([this]() { return manager_->sessionCount() == 1; }, 30s));

    application.closeStdin();
    ASSERT_TRUE(application.wait(30s).has_value());
    EXPECT_TRUE(base::test::runLoopUntil([this]() { return manager_->sessionCount() == 0; }, 30s));
}

// A user who binds the applications' pipe name while the service is down does not keep it: the
// service starts with its pipe all the same, and that user's application is served by the
// service, not by the socket it left there.
TEST(UserSessionManagerNameTest, TheServiceTakesItsPipeNameBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hold the name as another user";

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    test::AgentTestEnvironment environment;
    ASSERT_TRUE(environment.isReady());
    const std::string nobody = std::to_string(test::AgentTestEnvironment::nobodyUid());
    const std::string channel_id = base::utf8FromWide(UserSessionManager::kUiChannelId);

    base::test::ChildProcess squatter;
    ASSERT_TRUE(
        squatter.start({base::test::helperPath(), "--as-user", nobody, "serve-echo", channel_id}));
    ASSERT_EQ(squatter.readLine(30s), "ready");

    base::test::LogCapture log;
    UserSessionManager manager(loop.taskRunner());
    manager.start();
    EXPECT_TRUE(log.contains("User session manager has started"));
    EXPECT_TRUE(log.contains("was held by user " + nobody + "; replacing it"));
    // The service's look at the name, a connection it closes at once, is all the squatter gets.
    EXPECT_EQ(squatter.readLine(30s), "accepted");

    base::test::ChildProcess application;
    ASSERT_TRUE(
        application.start({base::test::helperPath(), "--as-user", nobody, "connect", channel_id}));
    EXPECT_EQ(application.readLine(30s), "connected");
    EXPECT_TRUE(
        base::test::runLoopUntil([&manager]() { return manager.sessionCount() == 1; }, 30s));
    // The application's connection did not reach the squatter.
    EXPECT_EQ(squatter.readLine(500ms), std::nullopt);

    application.closeStdin();
    ASSERT_TRUE(application.wait(30s).has_value());
    squatter.closeStdin();
    ASSERT_TRUE(squatter.wait(30s).has_value());
    manager.stop();
}

} // namespace
} // namespace host
