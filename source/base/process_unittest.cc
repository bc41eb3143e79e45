#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr char kShell[] = "/bin/sh";

ProcessOptions shell(const std::string& script)
{
    ProcessOptions options;
    options.argv = {kShell, "-c", script};
    return options;
}

size_t openDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// How programs end, and what their streams carry back.
TEST(ProcessTest, EndsAndOutputAsTheProgramLeftThem)
{
    struct Case
    {
        const char* name;
        const char* script;
        ProcessStream error;
        size_t output_limit;
        std::chrono::milliseconds time_limit;
        bool timed_out;
        int shell_code;
        std::string output;
        std::string error_output;
        bool truncated;
    };
    const Case cases[] = {
        {"exit code", "exit 3", ProcessStream::CAPTURE, 1024, 10s, false, 3, "", "", false},
        {"signal", "kill -TERM $$", ProcessStream::CAPTURE, 1024, 10s, false, 128 + SIGTERM, "", "",
         false},
        {"time limit", "echo early; exec sleep 30", ProcessStream::CAPTURE, 1024, 300ms, true,
         128 + SIGKILL, "early\n", "", false},
        {"streams apart", "echo out; echo err >&2", ProcessStream::CAPTURE, 1024, 10s, false, 0,
         "out\n", "err\n", false},
        {"streams together", "echo out; echo err >&2", ProcessStream::TO_OUTPUT, 1024, 10s, false,
         0, "out\nerr\n", "", false},
        // Far more than a pipe holds: the program is not blocked by the bound.
        {"bounded", "head -c 1000000 /dev/zero | tr '\\0' x; echo tail >&2", ProcessStream::CAPTURE,
         1000, 10s, false, 0, std::string(1000, 'x'), "tail\n", true},
        // A child left behind holding the pipe does not hold the caller up.
        {"orphan keeps the pipe", "sleep 30 & echo done", ProcessStream::CAPTURE, 1024, 10s, false,
         0, "done\n", "", false},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        ProcessOptions options = shell(test.script);
        options.output = ProcessStream::CAPTURE;
        options.error = test.error;
        options.output_limit = test.output_limit;
        // In a group of its own, so that what it leaves behind ends with the case.
        options.new_process_group = true;
        const auto began = std::chrono::steady_clock::now();
        std::unique_ptr<Process> process = Process::start(options);
        ASSERT_TRUE(process);
        const std::optional<ProcessResult> result = process->finish(test.time_limit);
        ::kill(-process->pid(), SIGKILL);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        EXPECT_EQ(result->timed_out, test.timed_out);
        EXPECT_EQ(result->shellCode(), test.shell_code);
        EXPECT_EQ(result->output, test.output);
        EXPECT_EQ(result->error_output, test.error_output);
        EXPECT_EQ(result->output_truncated, test.truncated);
    }
}

// A program that cannot run is a failed start naming the step and its errno, never a child that
// exits with 127, and leaves no descriptor of the caller open.
TEST(ProcessTest, FailedStartNamesStepAndError)
{
    test::ScratchDir scratch;
    const std::string not_executable = scratch.file("data");
    std::ofstream(not_executable) << "data";

    struct Case
    {
        const char* name;
        // Empty for no argument at all.
        std::string program;
        bool search_path;
        // Null keeps the caller's environment.
        const char* path_variable;
        const char* folder;
        std::string step;
        int error;
    };
    const Case cases[] = {
        {"no such file", "/nonexistent/program", false, nullptr, "", "execve", ENOENT},
        {"not executable", not_executable, false, nullptr, "", "execve", EACCES},
        {"bare name without search", "sh", false, nullptr, "/", "execve", ENOENT},
        {"not in the given PATH", "sh", true, "PATH=/nonexistent", "", "search", ENOENT},
        {"no such folder", kShell, false, nullptr, "/nonexistent", "chdir", ENOENT},
        {"empty argv", "", false, nullptr, "", "argv", EINVAL},
    };
    const size_t descriptors = openDescriptors();
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        ProcessOptions options;
        if (!test.program.empty())
            options.argv = {test.program, "-c", "exit 0"};
        options.search_path = test.search_path;
        if (test.path_variable)
            options.environment = std::vector<std::string>{test.path_variable};
        options.working_folder = test.folder;
        options.output = ProcessStream::CAPTURE;
        ProcessFailure failure;
        errno = 0;
        EXPECT_FALSE(Process::start(options, &failure));
        EXPECT_EQ(errno, test.error);
        EXPECT_EQ(failure.step, test.step);
        EXPECT_EQ(failure.error, test.error);
        EXPECT_EQ(failure.text(), test.step + ": " + std::strerror(test.error));
    }
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST(ProcessTest, EnvironmentSearchAndFolderAsGiven)
{
    ProcessOptions options;
    options.argv = {"env"};
    options.search_path = true;
    options.environment = std::vector<std::string>{"PATH=/nonexistent:/usr/bin:/bin", "ONE=1"};
    options.working_folder = "/";
    options.output = ProcessStream::CAPTURE;
    std::optional<ProcessResult> result = Process::run(options, 10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "PATH=/nonexistent:/usr/bin:/bin\nONE=1\n");

    options = shell("pwd");
    options.environment = std::vector<std::string>{};
    options.working_folder = "/proc";
    options.output = ProcessStream::CAPTURE;
    result = Process::run(options, 10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "/proc\n");
}

// Only the standard streams and the descriptors asked for reach the program, at the numbers
// asked for, whatever the caller left open without close-on-exec.
TEST(ProcessTest, NoDescriptorOfTheCallerLeaks)
{
    // All of them clear of 3, the number the program gets one of them at.
    constexpr int kHigh = 20;
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int leaky = ::fcntl(null_fd, F_DUPFD, kHigh);
    ::close(null_fd);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int channel[2] = {::fcntl(pipe_fds[0], F_DUPFD, kHigh),
                            ::fcntl(pipe_fds[1], F_DUPFD, kHigh)};
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_GE(leaky, kHigh);
    ASSERT_GE(channel[1], kHigh);

    ProcessOptions options =
        shell("for fd in " + std::to_string(leaky) + " " + std::to_string(channel[0]) + " " +
              std::to_string(channel[1]) +
              "; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd; done; echo to 3 >&3");
    options.descriptors = {{channel[1], 3}};
    options.output = ProcessStream::CAPTURE;
    const std::optional<ProcessResult> result = Process::run(options, 10s);
    ::close(channel[1]);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "");
    char text[16] = {};
    EXPECT_EQ(::read(channel[0], text, sizeof(text)), 5);
    EXPECT_STREQ(text, "to 3\n");
    ::close(channel[0]);
    ::close(leaky);
}

// The session, process group and nice value of the program, by /proc/<pid>/stat.
TEST(ProcessTest, SessionGroupAndNiceAsAsked)
{
    struct Case
    {
        const char* name;
        bool new_session;
        bool new_process_group;
        std::optional<int> nice;
        bool own_group;
        bool own_session;
        int expected_nice;
    };
    const Case cases[] = {
        {"as the caller", false, false, std::nullopt, false, false, ::getpriority(PRIO_PROCESS, 0)},
        {"own group", false, true, std::nullopt, true, false, ::getpriority(PRIO_PROCESS, 0)},
        {"own session", true, false, 5, true, true, 5},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        // Fields after the name: state ppid pgrp session ... nice is the 17th.
        ProcessOptions options = shell("set -- $(cut -d' ' -f3- /proc/$$/stat); echo $3 $4 ${17}");
        options.new_session = test.new_session;
        options.new_process_group = test.new_process_group;
        options.nice = test.nice;
        options.output = ProcessStream::CAPTURE;
        std::unique_ptr<Process> process = Process::start(options);
        ASSERT_TRUE(process);
        const std::string pid = std::to_string(process->pid());
        const ProcessResult result = process->finish(10s);
        std::istringstream fields(result.output);
        std::string group, session;
        int nice = 0;
        fields >> group >> session >> nice;
        EXPECT_EQ(group == pid, test.own_group);
        EXPECT_EQ(session == pid, test.own_session);
        EXPECT_EQ(nice, test.expected_nice);
    }
}

// A signal the caller ignores stays ignored unless the defaults are asked for.
TEST(ProcessTest, DefaultSignalsUndoWhatTheCallerIgnores)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
    for (const bool defaults : {false, true})
    {
        SCOPED_TRACE(defaults);
        ProcessOptions options = shell("kill -TERM $$; exit 7");
        options.default_signals = defaults;
        const std::optional<ProcessResult> result = Process::run(options, 10s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->shellCode(), defaults ? 128 + SIGTERM : 7);
    }
    ::sigaction(SIGTERM, &previous, nullptr);
}

TEST(ProcessTest, RunsAsTheIdentityGiven)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing identity needs root";
    constexpr uid_t kNobody = 65534;
    ProcessOptions options = shell("echo $(id -u) $(id -g) $(id -G)");
    options.identity = ProcessIdentity{kNobody, kNobody, {kNobody}};
    options.output = ProcessStream::CAPTURE;
    const std::optional<ProcessResult> result = Process::run(options, 10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "65534 65534 65534\n");
}

// The pidfd wakes a waiter at the end; wait, kill and the destructor reap.
TEST(ProcessTest, PidfdWaitKillAndReap)
{
    std::unique_ptr<Process> process = Process::start(shell("exec sleep 30"));
    ASSERT_TRUE(process);
    ASSERT_GE(process->pidfd(), 0);
    pollfd entry = {process->pidfd(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 100), 0);
    EXPECT_FALSE(process->wait(50ms));
    EXPECT_TRUE(process->kill(SIGTERM));
    EXPECT_EQ(::poll(&entry, 1, 10000), 1);
    const std::optional<int> status = process->wait(0ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    // Reaped: its id is no longer ours to signal.
    EXPECT_FALSE(process->kill(SIGTERM));

    // One left running is killed and reaped with its object.
    process = Process::start(shell("exec sleep 30"));
    ASSERT_TRUE(process);
    const pid_t pid = process->pid();
    process.reset();
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A program killed at its limit whose end a tracer holds (the tracer is told first and never
// reaps) is not waited for: finish answers in time, reports it not reaped, and the reaper reaps it
// once the tracer lets go. So is one killed with its object.
TEST(ProcessTest, AKilledProgramATracerHoldsIsNotWaitedFor)
{
    for (const bool destroyed : {false, true})
    {
        SCOPED_TRACE(destroyed ? "destroyed" : "finished");
        ProcessOptions options = shell("exec sleep 30");
        options.output = ProcessStream::CAPTURE;
        std::unique_ptr<Process> process = Process::start(options);
        ASSERT_TRUE(process);
        const pid_t pid = process->pid();
        const pid_t tracer = test::startHoldingTracer(pid);
        ASSERT_GT(tracer, 0) << "cannot trace the program";

        // Waited for on a thread of its own, so that a wait without end fails the test instead
        // of hanging it.
        std::promise<std::shared_ptr<std::atomic<bool>>> answered;
        std::future<std::shared_ptr<std::atomic<bool>>> answer = answered.get_future();
        std::thread waiter([&] {
            auto reaped = std::make_shared<std::atomic<bool>>(false);
            if (destroyed)
            {
                process.reset();
            }
            else
            {
                const ProcessResult result = process->finish(300ms);
                EXPECT_TRUE(result.timed_out);
                EXPECT_FALSE(result.reaped);
                EXPECT_TRUE(WIFSIGNALED(result.status));
                process->detach([reaped](int) { *reaped = true; });
            }
            answered.set_value(reaped);
        });
        const bool in_time = answer.wait_for(3s) == std::future_status::ready;
        EXPECT_TRUE(in_time) << "the wait went on while the tracer held the program";

        // The tracer lets go when it ends; the program is reaped then.
        ::kill(tracer, SIGKILL);
        ::waitpid(tracer, nullptr, 0);
        waiter.join();
        const std::shared_ptr<std::atomic<bool>> reaped = answer.get();
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i)
        {
            gone = ::kill(pid, 0) != 0 && (destroyed || *reaped);
            if (!gone)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone) << "not reaped after the tracer ended";
        process.reset();
    }
}

TEST(ProcessTest, FindProgramTakesTheFirstExecutableFile)
{
    test::ScratchDir scratch;
    std::filesystem::create_directories(scratch.file("a/tool"));
    for (const char* folder : {"b", "c"})
        std::filesystem::create_directories(scratch.file(folder));
    std::ofstream(scratch.file("b/tool")) << "";
    std::ofstream(scratch.file("c/tool")) << "#!/bin/sh\n";
    std::filesystem::permissions(scratch.file("c/tool"), std::filesystem::perms::owner_all);
    const std::string path = scratch.file("a") + ":" + scratch.file("b") + ":" + scratch.file("c");
    EXPECT_EQ(Process::findProgram("tool", path), scratch.file("c/tool"));
    EXPECT_EQ(Process::findProgram("none", path), std::nullopt);
}

} // namespace
} // namespace base
