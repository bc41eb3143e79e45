// Viewers that come and go against one host for a long while: Grunvel in process mode with the
// real Dorsk and Skevi on a private Xvfb, the TLS test relay, and 200 VP8 viewers one after the
// other, each joining, getting its first picture and losing its connection; the application
// orders the end of every other one's session after it heard of the loss (apps/test/
// viewer_churn.h). The baseline is the same host after the first ten viewers, in the same run.
//
// It prints the host's and the desktop agent's resident memory and descriptors after the first
// ten viewers and after all of them. Goals: each program's memory
// grows by less than 5 MiB and its descriptors not at all from the first ten to the last.
//
// ORVINTA_CHURN_VIEWERS (default 200) sets the number of viewers.
//
// ORVINTA_CHURN_SECONDS=N runs the long churn instead: for N seconds, up to three viewers join
// and leave at random every 0.5 to 4 s (every other one's session then killed by the
// application), each with its input locked so that the desktop agent draws its pointer in a
// cursor window, which every viewer moves all the time. It prints, at the start (the first viewer
// joined and left) and at the end (the last one gone), the resident memory, descriptors, threads
// and shared memory of Grunvel, Dorsk, Skevi and this process (the viewers' end), the shared-memory
// blocks in /dev/shm, the desktop agents seen and the crash dumps written.

#include "apps/test/viewer_churn.h"
#include "base/desktop/test/x11_screen.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/test_loop.h"
#include "base/test/xvfb.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace {

using apps::test::ViewerChurn;

constexpr int kWarmUpViewers = 10;
constexpr int kDefaultViewers = 200;
constexpr double kMaxGrowthMiB = 5;

int viewerCount()
{
    const char* value = std::getenv("ORVINTA_CHURN_VIEWERS");
    const int count = value ? std::atoi(value) : 0;
    return count > kWarmUpViewers ? count : kDefaultViewers;
}

struct Figures
{
    ViewerChurn::Usage before;
    ViewerChurn::Usage after;
    bool done = false;
};

Figures g_figures;

// The long churn's steps: a viewer joins or leaves at random within these.
constexpr std::chrono::milliseconds kMinStep{500};
constexpr std::chrono::milliseconds kMaxStep{4000};
constexpr size_t kMaxViewers = 3;
// How often the viewers that stay move their pointers.
constexpr std::chrono::milliseconds kPointerInterval{100};

int churnSeconds()
{
    const char* value = std::getenv("ORVINTA_CHURN_SECONDS");
    return value ? std::atoi(value) : 0;
}

// What one program holds, read from /proc.
struct ProgramFigures
{
    double rss_mib = 0;
    double shmem_mib = 0;
    int threads = 0;
    int descriptors = 0;
};

ProgramFigures programFigures(pid_t pid)
{
    ProgramFigures figures;
    if (pid <= 0)
        return figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        const auto value = [&line](size_t at) { return std::strtod(line.c_str() + at, nullptr); };
        if (line.rfind("VmRSS:", 0) == 0)
            figures.rss_mib = value(6) / 1024;
        else if (line.rfind("RssShmem:", 0) == 0)
            figures.shmem_mib = value(9) / 1024;
        else if (line.rfind("Threads:", 0) == 0)
            figures.threads = static_cast<int>(value(8));
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
    {
        ++figures.descriptors;
    }
    return figures;
}

// Files in |folder| and below whose names end in |suffix|, and their bytes.
std::pair<int, int64_t> filesEndingIn(const std::string& folder, const std::string& suffix)
{
    std::pair<int, int64_t> found{0, 0};
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
    {
        const std::string name = it->path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        {
            ++found.first;
            found.second += static_cast<int64_t>(it->file_size(error));
        }
    }
    return found;
}

struct Snapshot
{
    ProgramFigures grunvel, dorsk, skevi, viewers;
    std::pair<int, int64_t> shm_blocks;
};

Snapshot snapshot(ViewerChurn& churn)
{
    Snapshot shot;
    shot.grunvel = programFigures(churn.host());
    shot.dorsk = programFigures(churn.agent());
    shot.skevi = programFigures(churn.clipboardAgent());
    shot.viewers = programFigures(::getpid());
    shot.shm_blocks = filesEndingIn("/dev/shm", "");
    return shot;
}

void printSnapshot(const char* when, const Snapshot& shot)
{
    const auto print = [when](const char* name, const ProgramFigures& f) {
        std::printf(
            "%-6s %-8s %7.1f MiB resident, %5.1f MiB shared, %3d descriptors, %2d threads\n", when,
            name, f.rss_mib, f.shmem_mib, f.descriptors, f.threads);
    };
    print("Grunvel", shot.grunvel);
    print("Dorsk", shot.dorsk);
    print("Skevi", shot.skevi);
    print("viewers", shot.viewers);
    std::printf("%-6s /dev/shm: %d blocks, %.1f MiB\n", when, shot.shm_blocks.first,
                static_cast<double>(shot.shm_blocks.second) / 1048576.0);
}

struct LongFigures
{
    Snapshot start;
    Snapshot end;
    int viewers = 0;
    std::set<pid_t> agents;
    bool done = false;
};

LongFigures g_long;

void BM_ViewerChurnWithCursors(benchmark::State& state)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    base::test::Xvfb::Options screen_options;
    screen_options.width = 640;
    screen_options.height = 480;
    std::unique_ptr<base::test::X11Screen> screen = base::test::X11Screen::start(screen_options);
    std::unique_ptr<base::test::TestRelay> relay = base::test::startTlsRelay();
    if (!screen || !relay)
    {
        state.SkipWithError("no X server or relay");
        return;
    }
    for (auto _ : state)
    {
        ViewerChurn::Options options;
        options.grunvel = ORVINTA_GRUNVEL_PATH;
        options.display = screen->xvfb()->displayName();
        options.relay = relay.get();
        options.cursor_screen = screen->connection();
        ViewerChurn churn(options);
        // The start: the first viewer has brought what every later one reuses, and left.
        if (!churn.start() || !churn.churnOne(g_long.viewers++, true))
        {
            state.SkipWithError(churn.error().c_str());
            return;
        }
        const ViewerChurn::Usage start_usage = churn.usage();
        g_long.start = snapshot(churn);
        g_long.agents.insert(churn.agent());

        std::mt19937 random(55);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(churnSeconds());
        while (std::chrono::steady_clock::now() < end)
        {
            const auto step = std::chrono::milliseconds(
                kMinStep.count() +
                static_cast<int64_t>(random() %
                                     static_cast<uint32_t>((kMaxStep - kMinStep).count())));
            const auto next = std::chrono::steady_clock::now() + step;
            while (std::chrono::steady_clock::now() < next)
            {
                churn.movePointers();
                base::test::runLoopFor(kPointerInterval);
            }
            const bool join =
                churn.joined() == 0 || (churn.joined() < kMaxViewers && random() % 2 == 0);
            const bool ok = join ? churn.join(g_long.viewers++)
                                 : churn.leave(random() % churn.joined(), g_long.viewers % 2 == 0);
            if (const pid_t agent = churn.agent(); agent > 0)
                g_long.agents.insert(agent);
            if (!ok)
            {
                state.SkipWithError(churn.error().c_str());
                return;
            }
        }
        while (churn.joined() > 0)
        {
            if (!churn.leave(0, true))
            {
                state.SkipWithError(churn.error().c_str());
                return;
            }
        }
        // Waits for the descriptors of the last viewers to go.
        churn.usage(&start_usage);
        g_long.end = snapshot(churn);
        g_long.done = churn.end();
    }
}

void BM_ViewerChurn(benchmark::State& state)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    base::test::Xvfb::Options screen_options;
    screen_options.width = 640;
    screen_options.height = 480;
    std::unique_ptr<base::test::X11Screen> screen = base::test::X11Screen::start(screen_options);
    std::unique_ptr<base::test::TestRelay> relay = base::test::startTlsRelay();
    if (!screen || !relay)
    {
        state.SkipWithError("no X server or relay");
        return;
    }
    for (auto _ : state)
    {
        ViewerChurn::Options options;
        options.grunvel = ORVINTA_GRUNVEL_PATH;
        options.display = screen->xvfb()->displayName();
        options.relay = relay.get();
        ViewerChurn churn(options);
        if (!churn.start())
        {
            state.SkipWithError(churn.error().c_str());
            return;
        }
        const int viewers = viewerCount();
        for (int i = 0; i < viewers; ++i)
        {
            if (i == kWarmUpViewers)
                g_figures.before = churn.usage();
            if (!churn.churnOne(i, i % 2 == 0))
            {
                state.SkipWithError(churn.error().c_str());
                return;
            }
        }
        g_figures.after = churn.usage(&g_figures.before);
        g_figures.done = churn.end();
    }
}

double growthMiB(int64_t before, int64_t after)
{
    return static_cast<double>(after - before) / (1024.0 * 1024.0);
}

} // namespace

int longChurn(const std::string& scratch)
{
    const LongFigures& f = g_long;
    std::printf(
        "\n%d s of up to %zu viewers joining and leaving every %.1f to %.1f s with their "
        "cursor windows: %d viewers\n",
        churnSeconds(), kMaxViewers, kMinStep.count() / 1000.0, kMaxStep.count() / 1000.0,
        f.viewers);
    printSnapshot("start", f.start);
    printSnapshot("end", f.end);
    const std::pair<int, int64_t> dumps = filesEndingIn(scratch, ".dmp");
    std::printf("desktop agents seen: %zu; crash dumps: %d\n", f.agents.size(), dumps.first);
    bench::printGoal("Grunvel memory growth MiB", f.end.grunvel.rss_mib - f.start.grunvel.rss_mib,
                     false, kMaxGrowthMiB);
    bench::printGoal("Dorsk memory growth MiB", f.end.dorsk.rss_mib - f.start.dorsk.rss_mib, false,
                     kMaxGrowthMiB);
    bench::printGoal("Crash dumps", dumps.first, false, 0);
    return f.done && dumps.first == 0 && f.agents.size() == 1 ? 0 : 1;
}

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    if (churnSeconds() > 0)
    {
        benchmark::RegisterBenchmark("BM_ViewerChurnWithCursors", BM_ViewerChurnWithCursors)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return longChurn(std::filesystem::path(scratch_environment.root()).parent_path());
    }
    benchmark::RegisterBenchmark("BM_ViewerChurn", BM_ViewerChurn)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures& f = g_figures;
    std::printf("\n%d VP8 viewers joining and lost in turn, every other one killed after\n",
                viewerCount());
    std::printf(
        "Grunvel %.1f -> %.1f MiB, %d -> %d descriptors; Dorsk %.1f -> %.1f MiB, %d -> %d "
        "descriptors (after %d viewers, after all)\n",
        f.before.host_bytes / 1048576.0, f.after.host_bytes / 1048576.0, f.before.host_descriptors,
        f.after.host_descriptors, f.before.agent_bytes / 1048576.0, f.after.agent_bytes / 1048576.0,
        f.before.agent_descriptors, f.after.agent_descriptors, kWarmUpViewers);
    bench::printGoal("Grunvel memory growth MiB",
                     growthMiB(f.before.host_bytes, f.after.host_bytes), false, kMaxGrowthMiB);
    bench::printGoal("Dorsk memory growth MiB",
                     growthMiB(f.before.agent_bytes, f.after.agent_bytes), false, kMaxGrowthMiB);
    bench::printGoal("Grunvel descriptor growth",
                     f.after.host_descriptors - f.before.host_descriptors, false, 0);
    bench::printGoal("Dorsk descriptor growth",
                     f.after.agent_descriptors - f.before.agent_descriptors, false, 0);
    return f.done ? 0 : 1;
}
