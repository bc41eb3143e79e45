// Installing the crash-dump handler must add nothing noticeable to a program's start. Every
// program installs it and then opens its log; a child process that does both and exits is timed
// beside one that only opens its log, alternating, and the medians are compared (goal: at most
// 1 ms more). The handler reads the time zone, which the log's first file name needs anyway.

#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crash_dump.h"
#include "base/logging.h"

extern char** environ;

namespace {

constexpr char kChildSwitch[] = "--crash-handler-child=";
constexpr int kRounds = 200;

double startChild(const char* mode)
{
    std::string self(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(length > 0 ? static_cast<size_t>(length) : 0);
    std::string argument = std::string(kChildSwitch) + mode;
    char* argv[] = {self.data(), argument.data(), nullptr};

    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return 0;
    int status;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_InstallCrashDumpHandler(benchmark::State& state)
{
    for (auto _ : state)
        base::installCrashDumpHandler(L"Benchmark");
}
BENCHMARK(BM_InstallCrashDumpHandler);

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp(argv[i], kChildSwitch, std::strlen(kChildSwitch)) == 0)
        {
            if (std::strcmp(argv[i] + std::strlen(kChildSwitch), "install") == 0)
                base::installCrashDumpHandler(L"Benchmark");
            base::initLogging();
            return 0;
        }
    }

    // The children's log files go to the benchmark's temporary folder.
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::vector<double> with_handler;
    std::vector<double> without_handler;
    for (int round = 0; round < kRounds; ++round)
    {
        // Alternating order, so that neither side always runs on a warmer machine.
        if (round % 2 == 0)
        {
            without_handler.push_back(startChild("none"));
            with_handler.push_back(startChild("install"));
        }
        else
        {
            with_handler.push_back(startChild("install"));
            without_handler.push_back(startChild("none"));
        }
    }
    const double with_us = bench::median(with_handler);
    const double without_us = bench::median(without_handler);
    bench::printFigure("process start and exit with the crash handler, us", with_us);
    bench::printFigure("process start and exit without it, us", without_us);
    bench::printGoal("process start and exit, extra for the crash handler, us",
                     with_us - without_us, false, 1000);
    return 0;
}
