/*
 * Checks which orders leave PowerController and the win functions below it, in two settings. The
 * base fixture points the root at a scratch folder and reads back the recorded orders; the derived
 * one adds a mocked logind on a private bus and reads the mock's call log instead. Both write a
 * session table first where log-off or lock needs one. Whole lists are compared in most tests, so
 * an extra, missing or reordered order fails them too.
 */
#include "base/power_controller_win.h"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/test/private_dbus.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/win/power_backend_win.h"

namespace base {

namespace {

using Orders = std::vector<std::string>;

// Every order goes to the recording backend of the test's own root, or to a mocked logind on a
// private bus: under a relocated root the machine's own system bus is never asked.
class PowerControllerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no order is
        // sent when the variable is set.
        ASSERT_EQ(::getenv("ORVINTA_POWER_BACKEND"), nullptr)
            << "the tests must not reach a backend that acts on the machine";
    }

    // Writes a table with a single session that belongs to the user running the test. Its id, 4,
    // is the one the expected log-off and lock orders carry.
    void writeOwnSession(uint32_t state)
    {
        win::LoginSession session;
        session.id = 4;
        session.uid = ::getuid();
        session.connect_state = state;
        ASSERT_TRUE(win::writeSessionTable({session}));
    }

    // root_ is initialised from scratch_.path(), so scratch_ has to stay declared before it; that
    // also makes the folder outlive the variable that points to it.
    test::ScratchDir scratch_;
    test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
};

TEST_F(PowerControllerTest, EachActionSendsItsOrder)
{
    // Log-off sends its order only for an active session; with another state the third entry below
    // would be missing.
    writeOwnSession(win::WTSActive);
    EXPECT_TRUE(PowerController::shutdown());
    EXPECT_TRUE(PowerController::reboot());
    EXPECT_TRUE(PowerController::logoff());
    EXPECT_TRUE(PowerController::lock());
    // The list is in call order with tab-separated fields. Shutdown and reboot differ only in the
    // first word; the reason is kShutdownReason, 0x40001, padded to eight digits.
    EXPECT_EQ(win::recordedPowerOrders(), (Orders{"shutdown\ttimeout=0\tforce=1\treason=0x00040001",
                                                  "reboot\ttimeout=0\tforce=1\treason=0x00040001",
                                                  "logoff\tsession=4\twait=0", "lock\tsession=4"}));
}

// Log-off of a disconnected session counts as success, so the empty record is what tells this case
// from an order that was sent.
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
    // Cleared so that the EPERM below can only come from this call.
    errno = 0;
    EXPECT_FALSE(win::initiateSystemShutdownEx(0, true, false, 0x40001));
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(win::recordedPowerOrders().empty());

    ASSERT_TRUE(PowerController::shutdown());
    win::TokenIdentity identity;
    // Asked after shutdown() has returned, when its impersonation must be over.
    ASSERT_TRUE(win::threadTokenIdentity(&identity));
    uint32_t privilege = 0;
    ASSERT_TRUE(win::lookupPrivilegeValue(L"SeShutdownPrivilege", &privilege));
    EXPECT_FALSE(identity.hasEnabledPrivilege(privilege));
    // The same direct call as at the start is refused again, and the count of one shows that only
    // the order from PowerController was recorded.
    EXPECT_FALSE(win::initiateSystemShutdownEx(0, true, false, 0x40001));
    EXPECT_EQ(win::recordedPowerOrders().size(), 1u);
}

// The orders reach logind's manager on a private system bus, played by dbusmock's logind; the
// sessions still come from the test's session table.
class LogindPowerTest : public PowerControllerTest
{
protected:
    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp, so the base check has to be called by
        // hand, and before the bus is started.
        PowerControllerTest::SetUp();
        bus_ = test::PrivateDbus::start(test::PrivateDbus::Kind::kSystem);
        ASSERT_TRUE(bus_);
        logind_ =
            bus_->startTemplate("logind", "org.freedesktop.login1", "/org/freedesktop/login1");
        ASSERT_TRUE(logind_);
        writeOwnSession(win::WTSActive);
    }

    // Makes logind's |method| answer |error| as polkit's refusal does.
    void refuse(const std::string& method, const std::string& signature, const std::string& error)
    {
        // The last argument is Python source that the mock runs on each call. |error| is pasted
        // between single quotes, so it must not contain one.
        ASSERT_TRUE(logind_->addMethod(
            "", kManager, method, signature, "",
            "raise dbus.exceptions.DBusException('Access denied', name='" + error + "')"));
    }

    // Sets what the mock answers about boot entries: |can| for the capability question, |entries|
    // for the list and |pending| for the entry already chosen. SetRebootToBootLoaderEntry has no
    // body, so a call to it is logged but does not change the pending entry.
    void offerBootEntries(const std::string& can, const Orders& entries,
                          const std::string& pending = std::string())
    {
        ASSERT_TRUE(logind_->addMethod("", kManager, "CanRebootToBootLoaderEntry", "", "s",
                                       "ret = '" + can + "'"));
        ASSERT_TRUE(logind_->addMethod("", kManager, "SetRebootToBootLoaderEntry", "s", "", ""));
        ASSERT_TRUE(logind_->setProperty("", kManager, "BootLoaderEntries", "as", entries));
        ASSERT_TRUE(logind_->setProperty("", kManager, "RebootToBootLoaderEntry", "s", {pending}));
        // Comes last, so that the calls a test reads afterwards are only those of the code under
        // test.
        ASSERT_TRUE(logind_->clearCalls());
    }

    static constexpr char kManager[] = "org.freedesktop.login1.Manager";

    std::unique_ptr<test::PrivateDbus> bus_;
    test::PrivateDbus::Mock* logind_ = nullptr;
};

using MockCalls = std::vector<test::PrivateDbus::MockCall>;

TEST_F(LogindPowerTest, EachOrderReachesItsLogindCall)
{
    // Session ids reach logind as text: 7 becomes "7", while 0x80000003, which is 0x80000000 plus
    // 3, becomes "c3". A disconnect is expected to arrive as LockSession.
    const struct
    {
        const char* name;
        // A plain function pointer takes both the static members and the lambdas, as long as the
        // lambdas capture nothing.
        bool (*order)();
        test::PrivateDbus::MockCall expected;
    } cases[] = {
        {"shutdown", &PowerController::shutdown, {"PowerOff", {"false"}}},
        {"reboot", &PowerController::reboot, {"Reboot", {"false"}}},
        {"logoff", &PowerController::logoff, {"TerminateSession", {"4"}}},
        {"lock", &PowerController::lock, {"LockSession", {"4"}}},
        // A counted logind session ("c3") and another user's, as the task manager orders them.
        {"logoff of c3",
         [] { return win::logoffSession(0x80000003, false); },
         {"TerminateSession", {"c3"}}},
        {"disconnect of 7",
         [] { return win::disconnectSession(7, false); },
         {"LockSession", {"7"}}},
    };
    for (const auto& test_case : cases)
    {
        SCOPED_TRACE(test_case.name);
        // The mock's log grows across cases; without this the second case would also see the first
        // one's call.
        ASSERT_TRUE(logind_->clearCalls());
        EXPECT_TRUE(test_case.order());
        EXPECT_EQ(logind_->calls(), MockCalls{test_case.expected});
    }
    // An order that logind took must not be recorded as well.
    EXPECT_TRUE(win::recordedPowerOrders().empty());
}

TEST_F(LogindPowerTest, RefusalsComeBackAsErrors)
{
    const struct
    {
        const char* method;
        const char* signature;
        const char* error;
        bool (*order)();
        int expected_errno;
    } cases[] = {
        {"PowerOff", "b", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
         &PowerController::shutdown, EACCES},
        {"Reboot", "b", "org.freedesktop.DBus.Error.AccessDenied", &PowerController::reboot,
         EACCES},
        {"LockSession", "s", "org.freedesktop.DBus.Error.AccessDenied", &PowerController::lock,
         EACCES},
        {"TerminateSession", "s", "org.freedesktop.login1.NoSuchSession", &PowerController::logoff,
         ENXIO},
    };
    for (const auto& test_case : cases)
    {
        SCOPED_TRACE(test_case.method);
        // The refusal stays in place for the rest of the loop, which does no harm because each
        // case refuses a different method.
        refuse(test_case.method, test_case.signature, test_case.error);
        errno = 0;
        EXPECT_FALSE(test_case.order());
        // The value is read after PowerController has logged the failure and, for shutdown and
        // reboot, released its impersonation and token, so none of that may change errno.
        EXPECT_EQ(errno, test_case.expected_errno);
    }
    // A refusal is final: it must not fall back to recording the order.
    EXPECT_TRUE(win::recordedPowerOrders().empty());
}

TEST_F(LogindPowerTest, WithoutLogindOnTheBusOrdersAreOnlyRecorded)
{
    logind_->stop();
    // Makes sure the name has really left the bus; otherwise the reboot could still reach the
    // mock.
    ASSERT_FALSE(bus_->hasName("org.freedesktop.login1"));
    EXPECT_TRUE(PowerController::reboot());
    EXPECT_EQ(win::recordedPowerOrders(), Orders{"reboot\ttimeout=0\tforce=1\treason=0x00040001"});
}

TEST_F(LogindPowerTest, SafeModeAsksTheBootLoaderForItsRescueEntry)
{
    // The first case expects "debian-6.1.0-Rescue.conf", so the match ignores case and may sit
    // inside the name. In the last one rescue.conf is listed, yet the answer "na" ends the attempt
    // after the first call.
    const struct
    {
        const char* name;
        std::string can;
        Orders entries;
        bool enabled;
        int expected_errno;
        MockCalls expected;
    } cases[] = {
        {"rescue entry",
         "yes",
         {"debian-6.1.0.conf", "debian-6.1.0-Rescue.conf", "recovery.conf"},
         true,
         0,
         {{"CanRebootToBootLoaderEntry", {}},
          {"SetRebootToBootLoaderEntry", {"debian-6.1.0-Rescue.conf"}}}},
        {"no such entry",
         "yes",
         {"debian-6.1.0.conf", "memtest.conf"},
         false,
         ENOENT,
         {{"CanRebootToBootLoaderEntry", {}}}},
        {"no one-shot entries",
         "na",
         {"rescue.conf"},
         false,
         EOPNOTSUPP,
         {{"CanRebootToBootLoaderEntry", {}}}},
    };
    for (const auto& test_case : cases)
    {
        SCOPED_TRACE(test_case.name);
        offerBootEntries(test_case.can, test_case.entries);
        errno = 0;
        EXPECT_EQ(win::setSafeModeBootEntry(true), test_case.enabled);
        // errno means something only after a failure, so the 0 in the succeeding case is never
        // compared.
        if (!test_case.enabled)
        {
            EXPECT_EQ(errno, test_case.expected_errno);
        }
        EXPECT_EQ(logind_->calls(), test_case.expected);
    }
}

TEST_F(LogindPowerTest, SafeModeOffWithdrawsOnlyItsOwnEntry)
{
    // Another entry, windows.conf, is pending here. Switching safe mode off succeeds without a
    // single call and leaves that choice alone.
    offerBootEntries("yes", {"rescue.conf", "windows.conf"}, "windows.conf");
    EXPECT_TRUE(win::setSafeModeBootEntry(false));
    EXPECT_EQ(logind_->calls(), MockCalls());

    // Setting the entries again also clears the log. With rescue.conf pending, exactly one call is
    // expected, and the capability question is not asked on the way.
    offerBootEntries("yes", {"rescue.conf", "windows.conf"}, "rescue.conf");
    EXPECT_TRUE(win::setSafeModeBootEntry(false));
    EXPECT_EQ(logind_->calls(), (MockCalls{{"SetRebootToBootLoaderEntry", {""}}}));
}

} // namespace

} // namespace base
