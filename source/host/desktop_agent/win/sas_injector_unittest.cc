/*
 * Checks injectSAS() against a simulated sas.dll and a registry kept under a scratch directory.
 * The fixture installs a sink that stands at the end of the call and records the policy value at
 * that moment, so the tests can compare the value before, during and after the sequence. Further
 * tests cover a library or export that cannot be found, and the default route without a sink,
 * which ends in a LockSession call to a mock logind.
 */
#include "host/desktop_agent/win/sas_injector.h"

#include "base/test/log_capture.h"
#include "base/test/private_dbus.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/login_session_win.h"
#include "base/win/registry.h"
#include "host/desktop_agent/win/sas_library_win.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>

namespace host {
namespace {

const wchar_t kPolicyKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
const wchar_t kValueName[] = L"SoftwareSASGeneration";

class SasInjectorTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The sink runs inside injectSAS(), while the policy is still raised, so reading the
        // registry here captures the value that SendSAS would see.
        win::setSasSink([this](bool as_user) {
            calls_++;
            as_user_ = as_user;
            seen_value_ = readPolicy();
        });
    }

    void TearDown() override
    {
        // The sink and the availability flags are shared by the whole process. The sink also
        // captures this fixture, so it must be gone before the fixture is destroyed.
        win::setSasSink(nullptr);
        win::setSasLibraryAvailable(true);
    }

    // Empty when the key cannot be opened or the value cannot be read as a DWORD, which keeps
    // those cases distinct from a stored 0.
    static std::optional<uint32_t> readPolicy()
    {
        base::win::RegistryKey key;
        if (key.open(base::win::HKEY_LOCAL_MACHINE, kPolicyKey, base::win::KEY_READ) != 0)
            return std::nullopt;
        uint32_t value = 0;
        if (key.readValueDW(kValueName, &value) != 0)
            return std::nullopt;
        return value;
    }

    base::test::ScratchDir scratch_;
    // Declared after scratch_, whose path it needs: members are initialised in order of
    // declaration.
    base::test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    int calls_ = 0;
    // Starts as true so that the check for false passes only if the sink has really run.
    bool as_user_ = true;
    std::optional<uint32_t> seen_value_;
};

TEST_F(SasInjectorTest, PolicyIsRaisedForTheCallAndPutBack)
{
    struct Case
    {
        const char* name;
        // Empty: no value; otherwise a DWORD, or a string when |as_text|.
        std::optional<uint32_t> before;
        bool as_text;
        uint32_t during;
        uint32_t after;
    };
    // For "too low", 1 is below 2, so the sink sees 2 and 1 comes back. For "stored as text", the
    // string is not readable as a DWORD, so it counts as 0 and a DWORD 0 replaces it.
    const Case cases[] = {
        {"admits already", 3, false, 3, 3},
        {"too low", 1, false, 2, 1},
        {"absent", std::nullopt, false, 2, 0},
        {"stored as text", 7, true, 2, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        base::win::RegistryKey key;
        ASSERT_EQ(key.create(base::win::HKEY_LOCAL_MACHINE, kPolicyKey,
                             base::win::KEY_READ | base::win::KEY_SET_VALUE),
                  0);
        // Clears what the previous case left behind. The result is ignored because the first case
        // has nothing to delete.
        key.deleteValue(kValueName);
        if (c.before && c.as_text)
        {
            ASSERT_EQ(key.writeValue(kValueName, std::wstring_view(L"7")), 0);
        }
        else if (c.before)
        {
            ASSERT_EQ(key.writeValue(kValueName, *c.before), 0);
        }
        key.close();

        calls_ = 0;
        injectSAS();
        EXPECT_EQ(calls_, 1);
        EXPECT_FALSE(as_user_);
        EXPECT_EQ(seen_value_, c.during);
        EXPECT_EQ(readPolicy(), c.after);
    }
}

TEST_F(SasInjectorTest, MissingLibraryOrExportSkipsTheSequence)
{
    {
        base::test::LogCapture log;
        win::setSasLibraryAvailable(false);
        injectSAS();
        EXPECT_TRUE(log.contains("sas.dll could not be loaded, skipping SAS injection: "));
    }
    {
        base::test::LogCapture log;
        // The library loads again but lacks the export, so injectSAS() gets past the first check
        // and stops at the second.
        win::setSasLibraryAvailable(true, false);
        injectSAS();
        EXPECT_TRUE(log.contains("SendSAS() not found in sas.dll, skipping SAS injection: "));
    }
    // The fixture's sink would have counted a sequence sent in either block.
    EXPECT_EQ(calls_, 0);
    // The policy was never touched.
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() + "/var/lib/orvinta/registry"));
}

// Without a sink of its own, the sequence locks the caller's session through logind, played by
// dbusmock's logind on a private system bus.
TEST(SasInjectorLogindTest, SequenceLocksTheSessionThroughLogind)
{
    base::test::ScratchDir scratch;
    base::test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch.path());
    // An active session owned by the user running the test. Its id, 5, is the argument expected in
    // the LockSession call below.
    base::win::LoginSession session;
    session.id = 5;
    session.uid = ::getuid();
    session.connect_state = base::win::WTSActive;
    ASSERT_TRUE(base::win::writeSessionTable({session}));
    std::unique_ptr<base::test::PrivateDbus> bus = base::test::PrivateDbus::start();
    ASSERT_TRUE(bus);
    base::test::PrivateDbus::Mock* logind =
        bus->startTemplate("logind", "org.freedesktop.login1", "/org/freedesktop/login1");
    ASSERT_TRUE(logind);

    injectSAS();
    EXPECT_EQ(logind->calls(),
              (std::vector<base::test::PrivateDbus::MockCall>{{"LockSession", {"5"}}}));
}

} // namespace
} // namespace host
