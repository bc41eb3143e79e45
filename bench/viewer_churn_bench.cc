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

#include "apps/test/viewer_churn.h"
#include "base/desktop/test/x11_screen.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/xvfb.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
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
