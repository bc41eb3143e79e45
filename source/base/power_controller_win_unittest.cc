#include "base/power_controller_win.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/win/power_backend_win.h"

namespace base {

namespace {

using Orders = std::vector<std::string>;

// Every order goes to the recording backend of the test's own root: nothing here can act on the
// machine, since the logind backend is used only when ORVINTA_POWER_BACKEND asks for it.
class PowerControllerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::getenv("ORVINTA_POWER_BACKEND"), nullptr)
            << "the tests must not reach a backend that acts on the machine";
    }

    void writeOwnSession(uint32_t state)
    {
        win::LoginSession session;
        session.id = 4;
        session.uid = ::getuid();
        session.connect_state = state;
        ASSERT_TRUE(win::writeSessionTable({session}));
    }

    test::ScratchDir scratch_;
    test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
};

TEST_F(PowerControllerTest, EachActionSendsItsOrder)
{
    writeOwnSession(win::WTSActive);
    EXPECT_TRUE(PowerController::shutdown());
    EXPECT_TRUE(PowerController::reboot());
    EXPECT_TRUE(PowerController::logoff());
    EXPECT_TRUE(PowerController::lock());
    EXPECT_EQ(win::recordedPowerOrders(), (Orders{"shutdown\ttimeout=0\tforce=1\treason=0x00040001",
                                                  "reboot\ttimeout=0\tforce=1\treason=0x00040001",
                                                  "logoff\tsession=4\twait=0", "lock\tsession=4"}));
}

TEST_F(PowerControllerTest, LogoffOfASessionThatIsNotActiveDoesNothing)
{
    writeOwnSession(win::WTSDisconnected);
    EXPECT_TRUE(PowerController::logoff());
    EXPECT_TRUE(win::recordedPowerOrders().empty());
}

// The shutdown goes through only with the privilege enabled on the acting token, which
// PowerController does on an impersonated copy; the thread's own token is left without it.
TEST_F(PowerControllerTest, ShutdownNeedsTheEnabledPrivilege)
{
    errno = 0;
    EXPECT_FALSE(win::initiateSystemShutdownEx(0, true, false, 0x40001));
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(win::recordedPowerOrders().empty());

    ASSERT_TRUE(PowerController::shutdown());
    win::TokenIdentity identity;
    ASSERT_TRUE(win::threadTokenIdentity(&identity));
    uint32_t privilege = 0;
    ASSERT_TRUE(win::lookupPrivilegeValue(L"SeShutdownPrivilege", &privilege));
    EXPECT_FALSE(identity.hasEnabledPrivilege(privilege));
    EXPECT_FALSE(win::initiateSystemShutdownEx(0, true, false, 0x40001));
    EXPECT_EQ(win::recordedPowerOrders().size(), 1u);
}

} // namespace

} // namespace base
