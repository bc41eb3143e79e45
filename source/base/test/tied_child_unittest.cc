#include "base/test/tied_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test/run_program.h"

namespace base::test {
namespace {

const char kHelper[] = TIED_CHILD_HELPER_PATH;

// True once |pid| has ended: it is gone or a zombie that its new parent has not reaped yet.
bool hasEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t name_end = line.rfind(')');
    return name_end == std::string::npos || line.compare(name_end, 4, ") Z ") == 0;
}

bool waitForEnd(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!hasEnded(pid))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A test process that fails a check on a worker thread ends at once, and the servers its fixtures
// started end with it: none is left running, and none keeps the output pipe open, which made the
// test runner wait for its end of file until its own time-out (the private X server has the test's
// standard error).
TEST(TiedChildTest, FixtureServersEndWithACrashedTestProcess)
{
    // A few seconds under a loaded sanitized run; a server that holds the pipe shows as the
    // time-out.
    constexpr std::chrono::seconds kPromptEnd{30};
    constexpr std::chrono::seconds kChildEnd{5};
    for (const char* fixture : {"xvfb", "process"})
    {
        SCOPED_TRACE(fixture);
        const ProgramResult result =
            runProgram({kHelper, fixture}, {{"ASAN_OPTIONS", "detect_leaks=0"}}, kPromptEnd);

        std::smatch match;
        const bool named = std::regex_search(result.output, match, std::regex(R"(child (\d+))"));
        const pid_t child = named ? static_cast<pid_t>(std::stoi(match[1].str())) : -1;
        const bool child_ended = child > 0 && waitForEnd(child, kChildEnd);
        if (child > 0 && !child_ended)
            ::kill(child, SIGKILL); // leave nothing behind, whatever the outcome

        ASSERT_TRUE(named) << result.output;
        EXPECT_TRUE(result.status) << "the test process or its server held the output open";
        if (result.status)
        {
            EXPECT_TRUE(WIFSIGNALED(*result.status) && WTERMSIG(*result.status) == SIGABRT)
                << *result.status << result.output;
        }
        EXPECT_NE(result.output.find("the check is meant to fail"), std::string::npos);
        EXPECT_TRUE(child_ended) << "the fixture's child " << child << " outlived the test";
    }
}

// The kernel ties a child to the thread that forked it: one started from a worker thread still
// runs after that thread has ended.
TEST(TiedChildTest, ChildOutlivesTheThreadThatStartedIt)
{
    pid_t pid = -1;
    std::thread([&pid]() { pid = startTiedChild({"sleep", "30"}, {}); }).join();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the child ended with its starting thread";
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

TEST(TiedChildTest, ProgramThatCannotRunIsAnError)
{
    errno = 0;
    EXPECT_EQ(startTiedChild({"/nonexistent/program"}, {}), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(startTiedChild({"no-such-program-anywhere"}, {}), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace base::test
