/*
 * Tests both switches of SafeModeUtil end to end: a real child process serves as the boot editor,
 * and the outcome is read back through the registry rather than taken from the return value alone.
 * The fixture points ORVINTA_ROOT at a scratch directory and resets the editor override before
 * each test, because that override is process-wide and outlives the test that set it. The last
 * test adds a mock logind on a private bus to observe the boot-loader requests and their order.
 */
#include "base/win/safe_mode_util.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test/private_dbus.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/registry.h"
#include "base/win/registry_store.h"

namespace base::win {

namespace {

constexpr wchar_t kServiceKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\velmora-host-service";

class SafeModeUtilTest : public testing::Test
{
protected:
    void SetUp() override { SafeModeUtil::setBootEditorForTesting(BCDEDIT_PATH, kWait); }

    // A boot editor made of a shell script.
    std::string writeEditor(const std::string& body)
    {
        const std::string path = scratch_.file("editor");
        // The temporary stream closes at the end of this statement, so the script is fully written
        // before it is run; Linux refuses to execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Reads the setting back from the key store. A missing key and a missing value give the same
    // marker, so callers can compare one string either way.
    static std::wstring safeBoot()
    {
        RegistryKey key;
        std::wstring value;
        if (key.open(HKEY_LOCAL_MACHINE, L"BCD\\{current}", KEY_READ) != kErrorSuccess ||
            key.readValue(L"safeboot", &value) != kErrorSuccess)
        {
            return L"<unset>";
        }
        return value;
    }

    static constexpr std::chrono::milliseconds kWait{10000};
    // Declared before root_, whose initializer takes its path; members are destroyed in reverse,
    // so root_ goes before the directory object.
    test::ScratchDir scratch_;
    test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
};

TEST_F(SafeModeUtilTest, BootEditorSetsAndClearsSafeBoot)
{
    // Clearing a setting that was never made succeeds: the host service does it at every start.
    EXPECT_TRUE(SafeModeUtil::setSafeMode(false));
    EXPECT_EQ(safeBoot(), L"<unset>");
    EXPECT_TRUE(SafeModeUtil::setSafeMode(true));
    EXPECT_EQ(safeBoot(), L"network");
    EXPECT_TRUE(SafeModeUtil::setSafeMode(false));
    EXPECT_EQ(safeBoot(), L"<unset>");
}

TEST_F(SafeModeUtilTest, EditorFailuresAnswerFalse)
{
    const std::string pid_file = scratch_.file("pid");
    struct Case
    {
        const char* what;
        std::string editor;
    } cases[] = {
        {"exits 3", writeEditor("exit 3")},
        {"killed by a signal", writeEditor("kill -9 $$")},
        {"missing", scratch_.file("no-such-editor")},
        {"relative path", "bcdedit"},
    };
    for (const Case& c : cases)
    {
        // The relative path fails without a process: setSafeMode() launches absolute paths only.
        SafeModeUtil::setBootEditorForTesting(c.editor, kWait);
        EXPECT_FALSE(SafeModeUtil::setSafeMode(true)) << c.what;
    }

    // An editor that outlives the wait is killed, not left running.
    SafeModeUtil::setBootEditorForTesting(writeEditor("echo $$ > " + pid_file + "\nexec sleep 60"),
                                          std::chrono::milliseconds(300));
    // The script records its own pid, and exec keeps that pid for the sleep, so the file names the
    // process that has to be gone. Returning within 10 s, after a 300 ms wait, shows that the call
    // did not sit out the 60 s sleep.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SafeModeUtil::setSafeMode(true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    pid_t pid = 0;
    ASSERT_TRUE(std::ifstream(pid_file) >> pid);
    // Signal 0 only probes for existence. ESRCH also means that the child was reaped, since a
    // zombie would still be found.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(SafeModeUtilTest, ServiceEntryWrittenAndDeleted)
{
    EXPECT_TRUE(SafeModeUtil::setSafeModeService(L"velmora-host-service", false));

    ASSERT_TRUE(SafeModeUtil::setSafeModeService(L"velmora-host-service", true));
    RegistryKey key;
    ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, kServiceKey, KEY_READ), kErrorSuccess);
    std::wstring value;
    EXPECT_EQ(key.readValue(L"", &value), kErrorSuccess);
    EXPECT_EQ(value, L"Service");

    EXPECT_TRUE(SafeModeUtil::setSafeModeService(L"velmora-host-service", false));
    EXPECT_EQ(key.open(HKEY_LOCAL_MACHINE, kServiceKey, KEY_READ), kErrorFileNotFound);

    // A name cannot reach past its own entry.
    EXPECT_FALSE(SafeModeUtil::setSafeModeService(L"..\\..\\Other", true));
    EXPECT_FALSE(SafeModeUtil::setSafeModeService(L"", true));
}

// With logind on the bus, the switch asks the boot loader first and changes nothing when it has
// no safe-mode entry; switched off, the request made is withdrawn.
TEST_F(SafeModeUtilTest, SwitchNeedsTheBootLoadersRescueEntry)
{
    constexpr char kManager[] = "org.freedesktop.login1.Manager";
    std::unique_ptr<test::PrivateDbus> bus = test::PrivateDbus::start();
    ASSERT_TRUE(bus);
    test::PrivateDbus::Mock* logind =
        bus->startTemplate("logind", "org.freedesktop.login1", "/org/freedesktop/login1");
    ASSERT_TRUE(logind);
    ASSERT_TRUE(
        logind->addMethod("", kManager, "CanRebootToBootLoaderEntry", "", "s", "ret = 'yes'"));
    ASSERT_TRUE(logind->addMethod("", kManager, "SetRebootToBootLoaderEntry", "s", "",
                                  "self.UpdateProperties('org.freedesktop.login1.Manager', "
                                  "{'RebootToBootLoaderEntry': args[0]})"));
    ASSERT_TRUE(logind->setProperty("", kManager, "RebootToBootLoaderEntry", "s", {""}));

    ASSERT_TRUE(logind->setProperty("", kManager, "BootLoaderEntries", "as", {"debian.conf"}));
    EXPECT_FALSE(SafeModeUtil::setSafeMode(true));
    EXPECT_EQ(safeBoot(), L"<unset>");

    ASSERT_TRUE(logind->setProperty("", kManager, "BootLoaderEntries", "as",
                                    {"debian.conf", "debian-recovery.conf"}));
    EXPECT_TRUE(SafeModeUtil::setSafeMode(true));
    EXPECT_EQ(safeBoot(), L"network");
    EXPECT_TRUE(SafeModeUtil::setSafeMode(false));
    EXPECT_EQ(safeBoot(), L"<unset>");
    // Four calls for three switches: the refused one stops after its query, the successful one
    // queries and then names the recovery entry, and switching off sends its request without a
    // query.
    EXPECT_EQ(logind->calls(), (std::vector<test::PrivateDbus::MockCall>{
                                   {"CanRebootToBootLoaderEntry", {}},
                                   {"CanRebootToBootLoaderEntry", {}},
                                   {"SetRebootToBootLoaderEntry", {"debian-recovery.conf"}},
                                   {"SetRebootToBootLoaderEntry", {""}}}));
}

} // namespace

} // namespace base::win
