// Mouse moves injected through the input injector (absolute position, prepared input, XTest)
// beside bare XTestFakeMotionEvent + XFlush calls to the same private Xvfb in the same run, and
// the latency from an injected move to the moment another client's XQueryPointer sees it.
// Goals: at least 0.8 of the bare rate; the latency is reported with its median.

#include "base/desktop/win/thread_display_win.h"
#include "base/message_loop/message_loop.h"
#include "base/test/xvfb.h"
#include "base/x11/connection.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "host/win/input_injector_win.h"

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

// Every so many events both loops wait for the server, so neither runs ahead of it unbounded.
constexpr int64_t kSyncEvery = 256;

proto::MouseEvent moveTo(int32_t x, int32_t y)
{
    proto::MouseEvent event;
    event.set_x(x);
    event.set_y(y);
    return event;
}

void BM_InputInjectorMouseMove(benchmark::State& state)
{
    // The injector runs on this thread: every call is made directly.
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    host::InputInjectorWin injector(loop.taskRunner());
    std::shared_ptr<base::x11::Connection> connection =
        base::win::ThreadDisplayWin::current()->connection();
    if (!connection)
    {
        state.SkipWithError("no display");
        return;
    }

    int64_t count = 0;
    for (auto _ : state)
    {
        injector.injectMouseEvent(moveTo(100 + static_cast<int32_t>(count % 512), 200));
        if (++count % kSyncEvery == 0)
            connection->sync();
    }
    connection->sync();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InputInjectorMouseMove)->Repetitions(5);

void BM_BareXTestMotion(benchmark::State& state)
{
    std::unique_ptr<base::x11::Connection> connection =
        base::x11::Connection::open(g_xvfb->displayName());
    if (!connection)
    {
        state.SkipWithError("no display");
        return;
    }

    Display* display = connection->display();
    int64_t count = 0;
    for (auto _ : state)
    {
        XTestFakeMotionEvent(display, connection->screenNumber(),
                             100 + static_cast<int>(count % 512), 200, CurrentTime);
        XFlush(display);
        if (++count % kSyncEvery == 0)
            connection->sync();
    }
    connection->sync();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareXTestMotion)->Repetitions(5);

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
        samples.push_back(std::chrono::duration<double, std::micro>(
                              std::chrono::steady_clock::now() - start)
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
    g_xvfb.reset();

    std::printf("\nInjected mouse moves on a private Xvfb:\n");
    bench::printGoal("injector moves/s / bare XTestFakeMotionEvent moves/s",
                     reporter.speedRatio("BM_InputInjectorMouseMove", "BM_BareXTestMotion"), true,
                     0.80);
    bench::printFigure("injection latency p50 (us), move in -> XQueryPointer sees it",
                       reporter.counter("BM_InjectionLatency", "p50_us"));
    return 0;
}
