#include "updater/commands/test/updater_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace updater::test {
namespace {

using PrepareAndClearTest = UpdaterTest;

// The wait script as the command interpreter must find it, written out here so that a change to
// the program's copy shows: it waits up to 20 seconds for the "backup" folder of the update
// folder to go, returns to the application's folder and deletes itself; LF line ends, no final
// one.
constexpr std::string_view kExpectedWaitScript = R"(@echo off
setlocal enabledelayedexpansion
set "projDir=%1"
set "updateDir=%2"
cd /d "%updateDir%"
 set timeout=20

:check
set "filesFound=0"

if exist backup (
    set "filesFound=1"
)

if %filesFound% equ 1 (
    echo Waiting...
    timeout /t 1 /nobreak >nul
    set /a timeout-=1

    if %timeout% leq 0 (
        echo Work script finish due to timeout.
        endlocal
        exit /b
    )

    goto check
)
cd /d "%projDir%"
echo Work script finish.
endlocal
del %0)";

TEST_F(PrepareAndClearTest, PrepareWritesTheWaitScript)
{
    writeFile(app_dir_ + "/run.bat", std::string(1000, 'x'));
    UpdaterResult result =
        run({"prepare-install-update", "-a", base64(app_dir_), "-i", base64(update_dir_), "--",
             base64("-Darg=1")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "BEGIN | Updater start work\r\n");
    const std::string script = readFile(app_dir_ + "/run.bat");
    // The old content (longer) is replaced, not overwritten in place.
    EXPECT_EQ(script.size(), 472u);
    EXPECT_EQ(script, kExpectedWaitScript);

    // With the runtime nothing is written; silent prints nothing.
    std::filesystem::remove(app_dir_ + "/run.bat");
    result = run({"prepare-install-update", "-a", base64(app_dir_), "-i", base64(update_dir_),
                  "--withRuntime", "--silent"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(app_dir_ + "/run.bat"));

    // A folder that does not exist: still status 0.
    result = run({"prepare-install-update", "-a", base64(scratch_.file("missing")), "-i",
                  base64(update_dir_)});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "BEGIN | Updater start work\r\n");
    EXPECT_FALSE(std::filesystem::exists(scratch_.file("missing")));
}

TEST_F(PrepareAndClearTest, ClearDeletesOnlyOldFiles)
{
    for (const char* path : {"app.exe.old", "sub/lib.dll.OLD", "notes.Old", "old.txt",
                             "cache.old/inside.txt", "keep.bin"})
        writeFile(app_dir_ + "/" + path, path);
    const UpdaterResult result = run({"clear-update", "-a", base64(app_dir_)});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines(),
              (std::vector<std::string>{"BEGIN | Updater clear .old files", "END | OK | Files cleaned"}));
    std::vector<std::string> left;
    for (const auto& [path, content] : folderContent(app_dir_))
        left.push_back(path);
    EXPECT_EQ(left, (std::vector<std::string>{"cache.old/inside.txt", "keep.bin", "old.txt"}));

    // A missing folder has nothing to clean.
    EXPECT_EQ(run({"clear-update", "-a", base64(scratch_.file("missing"))}).lines().back(),
              "END | OK | Files cleaned");
}

TEST_F(PrepareAndClearTest, ClearStopsAtAFileItMayNotDelete)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the updater as nobody";
    // nobody may read the folder but not delete from the first sub-folder.
    writeFile(app_dir_ + "/a/first.old", "first");
    writeFile(app_dir_ + "/b/second.old", "second");
    for (const std::string& folder : {root_, root_ + "/opt", root_ + "/opt/Kestrava LLC", app_dir_,
                                      app_dir_ + "/a"})
        chmod(folder.c_str(), 0755);
    chmod((app_dir_ + "/b").c_str(), 0777);
    chmod((app_dir_ + "/a/first.old").c_str(), 0644);

    const UpdaterResult result =
        UpdaterProcess({"clear-update", "-a", base64(app_dir_)}, scratch_.path(), 65534).wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.lines(),
              (std::vector<std::string>{"BEGIN | Updater clear .old files", "ERROR | Clean failed"}));
    EXPECT_TRUE(std::filesystem::exists(app_dir_ + "/a/first.old"));
    EXPECT_TRUE(std::filesystem::exists(app_dir_ + "/b/second.old"));
}

} // namespace
} // namespace updater::test
