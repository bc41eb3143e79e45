// The launcher's start-up beside the JDK's own java launcher in the same run: the time from
// starting the program to the first line of the test application's main method, both with the
// same VM options, class path and JavaFX modules. They alternate, and the figure is the ratio of
// their medians.

#include "bench_environment.h"
#include "bench_report.h"
#include "base/test/scratch_dir.h"
#include "launcher/test/test_installation.h"
#include "launcher/windows_application.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// A start takes 0.2 s and a loaded machine scatters it by +-50 ms whichever launcher runs (the
// two main threads take the same processor time, the VM's compiler threads are common to both):
// the median of 9 starts each swung the ratio from 1.0 to 1.2; of 21 it moves by a few per cent.
constexpr int kAlternations = 21;
// The launcher may take at most this much longer than java to reach the application.
constexpr double kGoal = 1.1;

constexpr char kFirstLine[] = "Test application started\n";

struct Setup
{
    std::vector<std::string> launcher;
    std::vector<std::string> java;
    std::vector<std::string> environment;
};
Setup g_setup;
std::map<std::string, std::vector<double>> g_seconds;

// Starts |argv| with its standard output on a pipe and returns the seconds until |kFirstLine|
// arrives; then lets the program end. Negative when the line never came.
double secondsToFirstLine(const std::vector<std::string>& argv)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& entry : g_setup.environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (error != 0)
    {
        ::close(pipe_fds[0]);
        return -1;
    }

    double seconds = -1;
    std::string output;
    char buffer[4096];
    ssize_t length;
    while ((length = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
    {
        output.append(buffer, static_cast<size_t>(length));
        if (seconds < 0 && output.find(kFirstLine) != std::string::npos)
        {
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seconds;
}

void run(benchmark::State& state, const char* name, const std::vector<std::string>& argv)
{
    for (auto _ : state)
    {
        const double seconds = secondsToFirstLine(argv);
        if (seconds < 0)
        {
            state.SkipWithError("the test application did not start");
            return;
        }
        state.SetIterationTime(seconds);
        g_seconds[name].push_back(seconds);
    }
}

void BM_JavaLauncher(benchmark::State& state)
{
    run(state, "java", g_setup.java);
}

void BM_Velmora(benchmark::State& state)
{
    run(state, "velmora", g_setup.launcher);
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    base::test::ScratchDir scratch;
    if (scratch.path().empty())
        return 1;
    const std::string root = std::filesystem::canonical(scratch.path()).string();
    const launcher::test::TestInstallation installation(root + "/P", {});
    if (!installation.ok())
        return 1;

    // The java launcher gets the launcher's own options, the class path as its "-cp".
    const launcher::WindowsApplication application(
        {}, launcher::PlatformEnvironment(native::Path(installation.binFolder())));
    g_setup.java = {launcher::test::javaHome() + "/bin/java"};
    constexpr std::string_view kClassPathOption = "-Djava.class.path=";
    for (const std::string& option : application.jvmOptions())
    {
        if (option.starts_with(kClassPathOption))
        {
            g_setup.java.push_back("-cp");
            g_setup.java.push_back(option.substr(kClassPathOption.size()));
        }
        else
        {
            g_setup.java.push_back(option);
        }
    }
    g_setup.java.push_back(launcher::test::mainClassName());
    g_setup.launcher = {installation.launcher()};
    g_setup.environment = launcher::test::childEnvironment({"TMPDIR=" + root});

    for (int i = 0; i < kAlternations; ++i)
    {
        // Alternate which goes first, so that neither always starts on a warmer cache.
        const bool java_first = i % 2 == 0;
        for (int turn = 0; turn < 2; ++turn)
        {
            if ((turn == 0) == java_first)
            {
                benchmark::RegisterBenchmark("BM_JavaLauncher", BM_JavaLauncher)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(1);
            }
            else
            {
                benchmark::RegisterBenchmark("BM_Velmora", BM_Velmora)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(1);
            }
        }
    }

    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double java = bench::median(g_seconds["java"]);
    const double velmora = bench::median(g_seconds["velmora"]);
    std::printf(
        "\nstart to the application's first line, medians of %zu and %zu runs: java %.3f s, "
        "velmora %.3f s\n",
        g_seconds["java"].size(), g_seconds["velmora"].size(), java, velmora);
    bench::printGoal("velmora / java launcher, time to the application's first line",
                     java > 0 && velmora > 0 ? velmora / java : bench::kMissing, false, kGoal);
    return 0;
}
