// GNOME on Wayland through the desktop backend beside the bare compositor interfaces, on one
// headless mutter in the same run, the tests' Wayland client fullscreen on it:
// - capture: the backend's frame source (a remote-desktop session of its own, the PipeWire
//   consumer, the copy into the agent's frame) beside a bare PipeWire consumer of a stream of the
//   same compositor, each in turn for a window while the client draws a new numbered picture
//   every 20 ms (above the stream's 30 per second); both are polled every 5 ms and count the
//   distinct pictures they see, and the time from the draw command to the first sight of each;
// - input: pointer moves through the backend's input injection beside bare
//   NotifyPointerMotionAbsolute calls on a session of its own, in alternating rounds.
// Goals: capture pictures per second >= 0.9 of the bare consumer's; draw-to-frame p50 within
// 1.2 times the bare consumer's; moves per second >= 0.8 of the bare calls'.

#include "base/desktop/frame_simple.h"
#include "base/test/mutter_screen_cast.h"
#include "base/test/wayland_test_client.h"
#include "base/test/wayland_test_picture.h"
#include "base/wayland/pipewire_stream.h"
#include "base/wayland/remote_desktop_session.h"
#include "base/wayland/wayland_desktop_backend.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace picture = base::test::wayland_picture;

std::unique_ptr<base::test::MutterScreenCast> g_compositor;
std::unique_ptr<base::test::WaylandTestClient> g_client;
uint32_t g_number = 0;

// The client's pace: above the stream's 30 pictures a second, so that the stream sets the rate.
constexpr auto kDrawInterval = std::chrono::milliseconds(20);
// How often each side looks for a new picture: well above the stream's rate.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// One side's window of a round.
constexpr auto kWindow = std::chrono::seconds(2);
// Moves per round of each input side; every call waits for the compositor's answer.
constexpr int kMovesPerRound = 32;

// The number the marker cells of a BGRx picture spell; none while the marker is not whole.
std::optional<uint32_t> numberIn(const uint8_t* pixels, int stride)
{
    uint32_t number = 0;
    for (int cell = 0; cell < picture::kMarkerCells; ++cell)
    {
        const uint8_t* pixel =
            pixels + static_cast<ptrdiff_t>(picture::kMarkerCellSize / 2) * stride +
            static_cast<ptrdiff_t>(cell * picture::kMarkerCellSize + picture::kMarkerCellSize / 2) *
                4;
        if (pixel[0] == 0xFF && pixel[1] == 0xFF && pixel[2] == 0xFF)
            number |= 1u << cell;
        else if (pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0)
            return std::nullopt;
    }
    return number;
}

struct Window
{
    double pictures_per_second = 0;
    std::vector<double> latencies_ms;
};

// Has the client draw a new picture every kDrawInterval for kWindow while |look| is asked every
// kPollInterval for the number of the newest picture it sees.
Window watch(const std::function<std::optional<uint32_t>()>& look)
{
    Window window;
    std::map<uint32_t, Clock::time_point> drawn;
    std::optional<uint32_t> last_seen;
    int seen = 0;
    const Clock::time_point begin = Clock::now();
    Clock::time_point next_draw = begin;
    while (Clock::now() < begin + kWindow)
    {
        if (Clock::now() >= next_draw)
        {
            // The marker spells 16 bits; 0 is the client's first picture.
            g_number = (g_number % 0xFFFF) + 1;
            g_client->command("draw " + std::to_string(g_number));
            drawn[g_number] = Clock::now();
            next_draw += kDrawInterval;
        }
        const std::optional<uint32_t> number = look();
        if (number && number != last_seen)
        {
            last_seen = number;
            ++seen;
            if (const auto at = drawn.find(*number); at != drawn.end())
            {
                window.latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - at->second).count());
                drawn.erase(drawn.begin(), std::next(at));
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    window.pictures_per_second = seen / std::chrono::duration<double>(kWindow).count();
    return window;
}

std::unique_ptr<base::wayland::RemoteDesktopSession> startSession()
{
    base::wayland::RemoteDesktopSession::Options options;
    options.bus_address = g_compositor->busAddress();
    base::wayland::RemoteDesktopSession::Error error;
    return base::wayland::RemoteDesktopSession::start(options, &error);
}

void BM_WaylandCaptureOverBareConsumer(benchmark::State& state)
{
    base::wayland::WaylandDesktopBackend backend(g_compositor->busAddress());
    std::unique_ptr<base::FrameSource> source =
        backend.createFrameSource(base::DesktopBackend::kWholeDesktop);
    std::unique_ptr<base::wayland::RemoteDesktopSession> bare_session = startSession();
    if (!source || !bare_session)
    {
        state.SkipWithError("no screen cast");
        return;
    }
    base::wayland::PipeWireStream::Options options;
    options.node_id = bare_session->streams().front().node_id;
    std::unique_ptr<base::wayland::PipeWireStream> bare =
        base::wayland::PipeWireStream::start(options);
    const base::Rect rect = source->rect();
    std::unique_ptr<base::FrameSimple> frame =
        base::FrameSimple::create(rect.size(), base::PixelFormat::ARGB());
    if (!bare || !frame)
    {
        state.SkipWithError("no consumer");
        return;
    }
    base::wayland::PipeWireStream::Picture bare_picture;
    bool bare_has_picture = false;

    auto ours = [&]() -> std::optional<uint32_t> {
        if (source->captureFrame(frame.get()) != base::FrameSource::Result::CAPTURED)
            return std::nullopt;
        return numberIn(frame->frameData(), frame->stride());
    };
    auto theirs = [&]() -> std::optional<uint32_t> {
        if (bare->takePicture(&bare_picture))
            bare_has_picture = true;
        if (!bare_has_picture)
            return std::nullopt;
        return numberIn(bare_picture.pixels.data(), bare_picture.size.width() * 4);
    };

    std::vector<double> ours_rate, bare_rate, ours_latency, bare_latency;
    bool ours_first = true;
    for (auto _ : state)
    {
        for (int turn = 0; turn < 2; ++turn)
        {
            const bool run_ours = (turn == 0) == ours_first;
            Window window = watch(run_ours ? std::function(ours) : std::function(theirs));
            (run_ours ? ours_rate : bare_rate).push_back(window.pictures_per_second);
            std::vector<double>& latency = run_ours ? ours_latency : bare_latency;
            latency.insert(latency.end(), window.latencies_ms.begin(), window.latencies_ms.end());
        }
        ours_first = !ours_first;
    }
    const double ours_fps = bench::median(ours_rate);
    const double bare_fps = bench::median(bare_rate);
    state.counters["backend_fps"] = ours_fps;
    state.counters["bare_fps"] = bare_fps;
    state.counters["fps_ratio"] = bare_fps > 0 ? ours_fps / bare_fps : bench::kMissing;
    const double ours_p50 = bench::median(ours_latency);
    const double bare_p50 = bench::median(bare_latency);
    state.counters["backend_p50_ms"] = ours_p50;
    state.counters["bare_p50_ms"] = bare_p50;
    state.counters["p50_ratio"] = bare_p50 > 0 ? ours_p50 / bare_p50 : bench::kMissing;
}
BENCHMARK(BM_WaylandCaptureOverBareConsumer)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_WaylandInputOverBareNotify(benchmark::State& state)
{
    base::wayland::WaylandDesktopBackend backend(g_compositor->busAddress());
    std::unique_ptr<base::InputInjection> injection = backend.createInputInjection();
    std::unique_ptr<base::wayland::RemoteDesktopSession> bare = startSession();
    if (!injection || !bare)
    {
        state.SkipWithError("no remote-desktop session");
        return;
    }
    const std::string stream = bare->streams().front().path;
    bench::Samples seconds;
    int64_t count = 0;
    for (auto _ : state)
    {
        const bool ok = bench::timeAlternately(
            &seconds, "injection",
            [&] {
                for (int i = 0; i < kMovesPerRound; ++i)
                {
                    if (!injection->movePointer(
                            base::Point(100 + static_cast<int>(count++ % 512), 200)))
                        return false;
                }
                return true;
            },
            "bare",
            [&] {
                for (int i = 0; i < kMovesPerRound; ++i)
                {
                    if (!bare->notifyPointerMotionAbsolute(
                            stream, 100 + static_cast<double>(count++ % 512), 300))
                        return false;
                }
                return true;
            });
        if (!ok)
        {
            state.SkipWithError("a move was refused");
            return;
        }
    }
    state.counters["ratio"] = bench::medianRatio(seconds, "bare", "injection");
    state.counters["injection_moves/s"] = kMovesPerRound / bench::median(seconds["injection"]);
    state.counters["bare_moves/s"] = kMovesPerRound / bench::median(seconds["bare"]);
}
BENCHMARK(BM_WaylandInputOverBareNotify)
    ->Iterations(100)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    g_compositor = base::test::MutterScreenCast::start();
    if (!g_compositor)
    {
        std::fprintf(stderr, "the test compositor could not be started (scripts/setup.sh)\n");
        return 1;
    }
    g_client = base::test::WaylandTestClient::start(g_compositor->waylandDisplay(),
                                                    g_compositor->runtimeDir());
    if (!g_client || !g_client->waitForDrawn(0, std::chrono::seconds(30)))
    {
        std::fprintf(stderr, "the Wayland client did not start\n");
        return 1;
    }

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_client.reset();
    g_compositor.reset();

    const std::string capture = "BM_WaylandCaptureOverBareConsumer/real_time";
    std::printf("\nGNOME on Wayland (headless mutter 1280x720, a new picture every 20 ms):\n");
    bench::printGoal("backend pictures/s / bare PipeWire consumer pictures/s",
                     reporter.counter(capture, "fps_ratio"), true, 0.9);
    bench::printFigure("  backend pictures/s", reporter.counter(capture, "backend_fps"));
    bench::printFigure("  bare consumer pictures/s", reporter.counter(capture, "bare_fps"));
    bench::printGoal("backend draw-to-frame p50 / bare consumer's",
                     reporter.counter(capture, "p50_ratio"), false, 1.2);
    bench::printFigure("  backend draw-to-frame p50 (ms)",
                       reporter.counter(capture, "backend_p50_ms"));
    bench::printFigure("  bare consumer draw-to-frame p50 (ms)",
                       reporter.counter(capture, "bare_p50_ms"));
    const std::string input = "BM_WaylandInputOverBareNotify/real_time";
    bench::printGoal("backend moves/s / bare NotifyPointerMotionAbsolute moves/s",
                     reporter.counter(input, "ratio"), true, 0.8);
    bench::printFigure("  backend moves/s", reporter.counter(input, "injection_moves/s"));
    bench::printFigure("  bare moves/s", reporter.counter(input, "bare_moves/s"));
    return 0;
}
