// Mouse moves injected through the input injector (absolute position, prepared input, XTest)
// beside bare XTestFakeMotionEvent + XFlush calls to the same private Xvfb in the same run, in
// alternating rounds (the median ratio, and the spread of the rounds' ratios), and
// the latency from an injected move to the moment another client's XQueryPointer sees it.
// Goals: at least 0.8 of the bare rate; the latency is reported with its median.

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/desktop/win/input_win.h"
#include "base/message_loop/message_loop.h"
#include "base/test/xvfb.h"
#include "base/x11/connection.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "host/desktop_agent/win/input_injector_win.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<base::test::Xvfb> g_xvfb;

// Every so many events both loops wait for the server, so neither runs ahead of it unbounded;
// a round of either side is that many moves.
constexpr int64_t kSyncEvery = 256;
// Rounds of each side per repetition: about a second of moves each.
constexpr int kRounds = 300;

proto::MouseEvent moveTo(int32_t x, int32_t y)
{
    proto::MouseEvent event;
    event.set_x(x);
    event.set_y(y);
    return event;
}

// Moves to the same positions as the injector's, one round of each side. The round ends with a
// reply on the injecting connection (the lock keys' state): the server has handled the moves.
// A failed input makes the injector read the screen again, which a lost display leaves empty.
bool injectorRound(host::InputInjectorWin* injector, int64_t* count)
{
    for (int64_t i = 0; i < kSyncEvery; ++i)
        injector->injectMouseEvent(moveTo(100 + static_cast<int32_t>((*count)++ % 512), 200));
    base::win::getKeyState(static_cast<int>(base::win::VK_CAPITAL));
    return !base::win::virtualScreenRect().isEmpty();
}

bool bareRound(base::x11::Connection* connection, int64_t* count)
{
    Display* display = connection->display();
    for (int64_t i = 0; i < kSyncEvery; ++i)
    {
        XTestFakeMotionEvent(display, connection->screenNumber(),
                             100 + static_cast<int>((*count)++ % 512), 200, CurrentTime);
        XFlush(display);
    }
    return connection->sync();
}

// The injector and bare XTestFakeMotionEvent + XFlush calls take turns, a round of moves each
// in alternating order, so that a change in the machine's load (Xvfb shares the cores) slows
// both alike; the ratio is of the medians of the rounds' times. Each side has its own client
// connection to the same server, as the injector and another program would.
void BM_InjectorOverBareMoves(benchmark::State& state)
{
    // The injector runs on this thread: every call is made directly.
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    host::InputInjectorWin injector(loop.taskRunner());
    std::unique_ptr<base::x11::Connection> bare_connection =
        base::x11::Connection::open(g_xvfb->displayName());
    if (base::win::virtualScreenRect().isEmpty() || !bare_connection)
    {
        state.SkipWithError("no display");
        return;
    }

    bench::Samples seconds;
    std::vector<double> round_ratios;
    int64_t injector_count = 0;
    int64_t bare_count = 0;
    for (auto _ : state)
    {
        if (!bench::timeAlternately(
                &seconds, "injector", [&]() { return injectorRound(&injector, &injector_count); },
                "bare", [&]() { return bareRound(bare_connection.get(), &bare_count); }))
        {
            state.SkipWithError("the display failed");
            return;
        }
        round_ratios.push_back(seconds["bare"].back() / seconds["injector"].back());
    }
    state.counters["ratio"] = bench::medianRatio(seconds, "bare", "injector");
    state.counters["ratio_p25"] = bench::percentile(round_ratios, 0.25);
    state.counters["ratio_p75"] = bench::percentile(round_ratios, 0.75);
    state.counters["injector_moves/s"] = kSyncEvery / bench::median(seconds["injector"]);
    state.counters["bare_moves/s"] = kSyncEvery / bench::median(seconds["bare"]);
}
BENCHMARK(BM_InjectorOverBareMoves)
    ->Iterations(kRounds)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InjectionLatency(benchmark::State& state)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    host::InputInjectorWin injector(loop.taskRunner());
    std::unique_ptr<base::x11::Connection> observer =
        base::x11::Connection::open(g_xvfb->displayName());
    if (!observer)
    {
        state.SkipWithError("no display");
        return;
    }

    std::vector<double> samples;
    int32_t step = 0;
    for (auto _ : state)
    {
        const int x = 10 + (step++ % 1000);
        const auto start = std::chrono::steady_clock::now();
        injector.injectMouseEvent(moveTo(x, 500));
        for (;;)
        {
            Window root, child;
            int root_x = 0, root_y = 0, window_x, window_y;
            unsigned int mask;
            XQueryPointer(observer->display(), observer->rootWindow(), &root, &child, &root_x,
                          &root_y, &window_x, &window_y, &mask);
            if (root_x == x && root_y == 500)
                break;
        }
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    state.counters["p50_us"] = bench::median(samples);
}
BENCHMARK(BM_InjectionLatency)->Iterations(2000)->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    g_xvfb = base::test::Xvfb::start();
    if (!g_xvfb)
    {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    // The injector reaches the display through $DISPLAY, as in the agent.
    ::setenv("DISPLAY", g_xvfb->displayName().c_str(), 1);

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The injector's connections close while their server runs, not later as ones that lost it.
    base::win::closeDisplayConnections();
    base::DesktopBackend::setForProcess(nullptr);
    g_xvfb.reset();

    std::printf("\nInjected mouse moves on a private Xvfb:\n");
    bench::printGoal("injector moves/s / bare XTestFakeMotionEvent moves/s",
                     reporter.counter("BM_InjectorOverBareMoves/real_time", "ratio"), true, 0.80);
    bench::printFigure("  the same per round, 25th percentile",
                       reporter.counter("BM_InjectorOverBareMoves/real_time", "ratio_p25"));
    bench::printFigure("  the same per round, 75th percentile",
                       reporter.counter("BM_InjectorOverBareMoves/real_time", "ratio_p75"));
    bench::printFigure("injection latency p50 (us), move in -> XQueryPointer sees it",
                       reporter.counter("BM_InjectionLatency", "p50_us"));
    return 0;
}
