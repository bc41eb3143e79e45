// Captures of a 1920 × 1080 screen of a private Xvfb with 5 % of it redrawn before each capture,
// through the DXGI capturer (desktop duplication over the X11 backend: only what XDamage reports
// is read and copied) beside the GDI capturer (only what XDamage reports read too, but the block
// differ over the whole screen) in
// the same run: alternating rounds of the same benchmark, so both see the same machine load; the
// figure is the median over the rounds. Goal: at least 3 times the GDI capturer's captures per
// second. Also printed: the bytes each capturer copies into its frame per capture.

#include "base/desktop/frame.h"
#include "base/desktop/region.h"
#include "base/desktop/test/recording_shared_memory_delegate.h"
#include "base/desktop/test/x11_screen.h"
#include "base/ipc/shared_memory_factory.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "host/desktop_agent/win/screen_capturer_dxgi.h"
#include "host/desktop_agent/win/screen_capturer_gdi.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

const base::Size kScreenSize(1920, 1080);
// 432 × 240 is 5 % of the screen.
const base::Rect kChangedArea = base::Rect::makeXYWH(700, 400, 432, 240);
constexpr int kCapturesPerRound = 20;
constexpr int kRounds = 15;

std::unique_ptr<base::test::X11Screen> g_screen;

// A capturer as the desktop agent runs it (frames in shared memory), counting the bytes it
// copies into its frames: the updated area for the DXGI capturer, the whole screen for GDI.
class Loop
{
public:
    Loop(std::unique_ptr<host::ScreenCapturer> capturer, bool copies_whole_screen)
        : capturer_(std::move(capturer)), copies_whole_screen_(copies_whole_screen)
    {
        capturer_->setSharedMemoryFactory(&factory_);
    }

    bool start() { return capture() && capture() && capture(); }

    bool capture()
    {
        host::ScreenCapturer::Error error;
        const base::Frame* frame = capturer_->captureFrame(&error);
        if (!frame || frame->size() != kScreenSize)
            return false;
        int64_t pixels = int64_t{kScreenSize.width()} * kScreenSize.height();
        if (!copies_whole_screen_)
        {
            pixels = 0;
            for (base::Region::Iterator it(frame->constUpdatedRegion()); !it.isAtEnd();
                 it.advance())
            {
                pixels += int64_t{it.rect().width()} * it.rect().height();
            }
        }
        bytes_ += pixels * 4;
        ++captures_;
        return true;
    }

    double bytesPerCapture() const
    {
        return captures_ ? static_cast<double>(bytes_) / static_cast<double>(captures_) : 0;
    }

private:
    base::test::RecordingSharedMemoryDelegate delegate_;
    base::SharedMemoryFactory factory_{&delegate_};
    std::unique_ptr<host::ScreenCapturer> capturer_;
    const bool copies_whole_screen_;
    int64_t bytes_ = 0;
    int64_t captures_ = 0;
};

// One round of |loop|: each capture after 5 % of the screen is redrawn; false when one failed.
bool captureRound(Loop& loop, int64_t* drawn)
{
    for (int i = 0; i < kCapturesPerRound; ++i)
    {
        g_screen->fill(kChangedArea, (*drawn)++ % 2 ? 0xC04020 : 0x2040C0);
        if (!loop.capture())
            return false;
    }
    return true;
}

void BM_DxgiCapturerOverGdiCapturer(benchmark::State& state)
{
    Loop dxgi(std::make_unique<host::ScreenCapturerDxgi>(), false);
    Loop gdi(std::make_unique<host::ScreenCapturerGdi>(), true);
    if (!dxgi.start() || !gdi.start())
    {
        state.SkipWithError("cannot capture");
        return;
    }
    bench::Samples seconds;
    int64_t drawn = 0;
    for (auto _ : state)
    {
        if (!bench::timeAlternately(
                &seconds, "dxgi", [&]() { return captureRound(dxgi, &drawn); }, "gdi",
                [&]() { return captureRound(gdi, &drawn); }))
        {
            state.SkipWithError("capture failed");
            break;
        }
    }
    state.counters["ratio"] = bench::medianRatio(seconds, "gdi", "dxgi");
    state.counters["dxgi captures/s"] = kCapturesPerRound / bench::median(seconds["dxgi"]);
    state.counters["gdi captures/s"] = kCapturesPerRound / bench::median(seconds["gdi"]);
    state.counters["dxgi bytes/capture"] = dxgi.bytesPerCapture();
    state.counters["gdi bytes/capture"] = gdi.bytesPerCapture();
}
BENCHMARK(BM_DxgiCapturerOverGdiCapturer)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    g_screen = base::test::X11Screen::start();
    if (!g_screen)
    {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_screen.reset();

    const char* name = "BM_DxgiCapturerOverGdiCapturer/real_time";
    std::printf(
        "\nCaptures per second of a 1920x1080 screen with 5 %% changed before each "
        "capture, DXGI (damage-driven) over GDI (median of alternating rounds):\n");
    bench::printGoal("DXGI over GDI captures/s", reporter.counter(name, "ratio"), true, 3);
    std::printf("Bytes copied into the frame per capture: DXGI %.0f, GDI %.0f\n",
                reporter.counter(name, "dxgi bytes/capture"),
                reporter.counter(name, "gdi bytes/capture"));
    return 0;
}
