#include "base/test/tied_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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
        // The X server was killed at once and left its display socket: removed when the path
        // still names that very socket.
        std::smatch socket;
        struct stat socket_status;
        if (child_ended &&
            std::regex_search(result.output, socket, std::regex(R"(socket (\S+) (\d+))")) &&
            ::lstat(socket[1].str().c_str(), &socket_status) == 0 &&
            std::to_string(socket_status.st_ino) == socket[2].str())
        {
            ::unlink(socket[1].str().c_str());
        }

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

// Fixtures started from the main thread add no thread to the test process: a test that forks
// later gets a child of a process of one thread, which may start threads of its own (under the
// thread sanitizer a child of a process of several threads that does so is ended at once).
TEST(TiedChildTest, MainThreadStartsChildrenWithoutAddingAThread)
{
    const auto threads = []() {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threads();
    const pid_t pid = startTiedChild({"sleep", "30"}, {});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(threads(), before);
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// A runner started in the background ignores SIGINT and SIGQUIT, and an exec keeps what is
// ignored: the child still takes them by default, so that a test's Ctrl-C reaches it.
TEST(TiedChildTest, ChildTakesInterruptsThatTheRunnerIgnores)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_int = {};
    struct sigaction old_quit = {};
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
    ASSERT_EQ(::sigaction(SIGQUIT, &ignore, &old_quit), 0);
    int output[2] = {-1, -1};
    const bool piped = ::pipe2(output, O_CLOEXEC) == 0;
    const pid_t pid = piped ? startTiedChild({"grep", "^SigIgn:", "/proc/self/status"},
                                             {STDIN_FILENO, output[1], output[1]})
                            : -1;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ASSERT_TRUE(piped);
    ::close(output[1]);
    ASSERT_GT(pid, 0);

    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(output[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(output[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    // The ignored signals as a hexadecimal mask: bit n-1 for signal n.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(SigIgn:\s*([0-9a-f]+))"))) << text;
    const unsigned long long ignored = std::stoull(match[1].str(), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << text;
    EXPECT_EQ(ignored & (1ull << (SIGQUIT - 1)), 0u) << text;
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
