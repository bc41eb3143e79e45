#include "base/crash_dump.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/run_program.h"
#include "base/test/scratch_dir.h"

namespace base {
namespace {

const char kHelper[] = CRASH_TEST_HELPER_PATH;

// The sanitizers' own fault reports would end the child before the dump handler runs.
const std::vector<std::pair<std::string, std::string>> kChildEnvironment = {
    {"ASAN_OPTIONS",
     "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:"
     "detect_leaks=0"},
};

// "YYYYMMDD-HHMMSS.mmm" of the local time now.
std::string localStamp()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d%02d%02d-%02d%02d%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

// The dumps in |folder| (a failed check also leaves its log file there).
std::vector<std::filesystem::path> dumpsIn(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    {
        if (entry.path().extension() == ".dmp")
            files.push_back(entry.path());
    }
    return files;
}

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info
    {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

struct CrashRun
{
    int status = 0;
    std::string before;
    std::string after;
};

CrashRun runCrash(const std::string& temp, const std::string& program, const std::string& mode)
{
    std::vector<std::pair<std::string, std::string>> environment = kChildEnvironment;
    environment.emplace_back("TMPDIR", temp);
    CrashRun run;
    run.before = localStamp();
    test::ProgramResult result = test::runProgram({kHelper, program, mode}, environment);
    run.after = localStamp();
    EXPECT_TRUE(result.status) << "the helper did not end";
    run.status = result.status.value_or(0);
    return run;
}

// The function names on the crashing thread's stack as elfutils reads them from the dump.
std::string stackOf(const std::filesystem::path& dump)
{
    test::ProgramResult result =
        test::runProgram({"/usr/bin/eu-stack", "--core=" + dump.string(), "-e", kHelper});
    return result.output;
}

TEST(CrashDumpTest, EachFatalEndLeavesOnePrivateDumpThatNamesTheFault)
{
    const struct
    {
        const char* mode;
        int signal;
        const char* function;
    } cases[] = {
        {"null-write", SIGSEGV, "writeThroughNullPointer"},
        {"abort", SIGABRT, "abortOnPurpose"},
        {"check", SIGABRT, "failCheckOnPurpose"},
        // A file mapped at its start and cut to nothing under the process: the writer must not
        // touch the unreadable page itself (a SIGBUS in the handler left an empty dump).
        {"truncated-file", SIGSEGV, "writeThroughNullPointer"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        test::ScratchDir temp;
        const std::filesystem::path folder = std::filesystem::path(temp.path()) / "Orvinta";
        ASSERT_FALSE(std::filesystem::exists(folder));

        CrashRun run = runCrash(temp.path(), "CrashTest", c.mode);
        ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
        EXPECT_EQ(WTERMSIG(run.status), c.signal);

        std::vector<std::filesystem::path> dumps = dumpsIn(folder);
        ASSERT_EQ(dumps.size(), 1u);
        const std::string name = dumps[0].filename().string();
        std::smatch match;
        ASSERT_TRUE(
            std::regex_match(name, match, std::regex(R"(CrashTest-(\d{8}-\d{6}\.\d{3})\.dmp)")))
            << name;
        EXPECT_LE(run.before, match[1].str());
        EXPECT_GE(run.after, match[1].str());
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(dumps[0]), 0600u);

        const std::string stack = stackOf(dumps[0]);
        EXPECT_NE(stack.find(c.function), std::string::npos) << stack;
    }
}

TEST(CrashDumpTest, ProgramNameIsCutToThirtyOneCharacters)
{
    test::ScratchDir temp;
    const std::string long_name(40, 'N');
    runCrash(temp.path(), long_name, "abort");

    std::vector<std::filesystem::path> dumps =
        dumpsIn(std::filesystem::path(temp.path()) / "Orvinta");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(std::regex_match(dumps[0].filename().string(),
                                 std::regex(std::string(31, 'N') + R"(-\d{8}-\d{6}\.\d{3}\.dmp)")))
        << dumps[0];
}

// A shared folder that is not ours (another user's, or a link planted in its place) is never
// written into; the dump goes to the current user's own folder beside it.
TEST(CrashDumpTest, FolderNotOwnedByTheUserIsNotUsed)
{
    test::ScratchDir temp;
    test::ScratchDir elsewhere;
    const std::filesystem::path shared = std::filesystem::path(temp.path()) / "Orvinta";
    std::filesystem::create_directory_symlink(elsewhere.path(), shared);

    runCrash(temp.path(), "CrashTest", "abort");

    EXPECT_TRUE(dumpsIn(elsewhere.path()).empty());
    const std::filesystem::path own =
        std::filesystem::path(temp.path()) / ("Orvinta-" + std::to_string(geteuid()));
    EXPECT_EQ(dumpsIn(own).size(), 1u);
    EXPECT_EQ(modeOf(own), 0700u);

    if (geteuid() == 0)
    {
        // As root: a real folder under the shared name that belongs to someone else.
        test::ScratchDir temp2;
        const std::filesystem::path foreign = std::filesystem::path(temp2.path()) / "Orvinta";
        ASSERT_TRUE(std::filesystem::create_directory(foreign));
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);

        runCrash(temp2.path(), "CrashTest", "abort");

        EXPECT_TRUE(dumpsIn(foreign).empty());
        EXPECT_EQ(
            dumpsIn(std::filesystem::path(temp2.path()) / ("Orvinta-" + std::to_string(geteuid())))
                .size(),
            1u);
    }
}

} // namespace
} // namespace base
