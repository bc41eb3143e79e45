// The system service's pipe for the desktop applications: a connection belongs to the login
// session of the process at its other end, and only that session's user may speak for it.

#include "host/user_session_manager.h"

#include "base/ipc/test/child_process.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/test/test_loop.h"
#include "host/test/agent_test_environment.h"
#include "host/test/fake_ui.h"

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

} // namespace
} // namespace host
