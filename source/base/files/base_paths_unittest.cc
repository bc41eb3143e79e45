/*
 * Checks the folder lookups against environments the tests control and against the running test
 * program itself. Two tests replace environment variables through scoped helpers, and the last
 * changes the file-system user of a separate thread, so that the main thread can show its own
 * answer is unaffected.
 */
#include "base/files/base_paths.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"

namespace base {
namespace {

TEST(BasePathsTest, ExecutableFileAndFolder)
{
    std::filesystem::path file;
    std::filesystem::path folder;
    ASSERT_TRUE(BasePaths::currentExecFile(&file));
    ASSERT_TRUE(BasePaths::currentExecDir(&folder));
    // Ties the test to the name of the test executable; renaming that program breaks this line.
    EXPECT_EQ(file.filename(), "base_unittests");
    EXPECT_TRUE(std::filesystem::equivalent(file, "/proc/self/exe"));
    EXPECT_EQ(folder, file.parent_path());
}

TEST(BasePathsTest, HomeAndDesktopOfTheProcessUser)
{
    test::ScratchDir home;
    test::ScopedEnvironmentVariable home_variable("HOME", home.path());
    // Points the lookup at a folder that does not exist until later in the test, so the first
    // desktop query finds no file.
    test::ScopedEnvironmentVariable config_variable("XDG_CONFIG_HOME", home.file("config"));

    std::filesystem::path result;
    ASSERT_TRUE(BasePaths::userHome(&result));
    EXPECT_EQ(result, home.path());

    // Without a user-dirs file the desktop is "Desktop" in the home folder.
    ASSERT_TRUE(BasePaths::userDesktop(&result));
    EXPECT_EQ(result, home.file("Desktop"));

    const struct
    {
        const char* line;
        std::string expected;
    } cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", home.file("Schreibtisch")},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"", "/srv/desk"},
        // Relative paths are not folders the user set.
        {"XDG_DESKTOP_DIR=\"desk\"", home.file("Desktop")},
    };
    std::filesystem::create_directories(home.file("config"));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        // Opening the stream truncates the file, so each case sees its own line alone, and the
        // temporary closes before the lookup reads it.
        std::ofstream(home.file("config/user-dirs.dirs")) << "# comment\n" << c.line << "\n";
        ASSERT_TRUE(BasePaths::userDesktop(&result));
        EXPECT_EQ(result, c.expected);
    }
}

// A thread that takes another user's file-system identity gets that user's folders, whatever
// the process's environment says; other threads keep their own.
TEST(BasePathsTest, ImpersonatingThreadGetsTheUsersHome)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take another user's identity";

    test::ScopedEnvironmentVariable home_variable("HOME", "/root-home-from-environment");
    std::filesystem::path impersonated;
    bool answered = false;
    // The raw system call changes this thread alone. Results leave through captured variables and
    // are checked after the join.
    std::thread([&] {
        syscall(SYS_setfsuid, 65534); // nobody
        answered = BasePaths::userHome(&impersonated);
        syscall(SYS_setfsuid, 0);
    }).join();

    ASSERT_TRUE(answered);
    // Relies on the machine's password entry for user 65534 naming this folder.
    EXPECT_EQ(impersonated, "/nonexistent");
    std::filesystem::path own;
    ASSERT_TRUE(BasePaths::userHome(&own));
    EXPECT_EQ(own, "/root-home-from-environment");
}

} // namespace
} // namespace base
