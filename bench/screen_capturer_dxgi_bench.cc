// Captures of a 1920 x 1080 screen of a private Xvfb with 5 % of it redrawn before each capture,
// through the DXGI capturer (desktop duplication over the X11 backend: only what XDamage reports
// is read and copied, into two frames in shared memory used in turn, the damage narrowed to the
// blocks that differ from the frame before) beside the bare X path it stands on: the X11 frame
// source bringing one kept picture up to date (the same XDamage reports and MIT-SHM reads of the
// same changes, no frame pair, no compare). Alternating rounds of the same benchmark, so both see
// the same machine load; the figure is the median over the rounds. Goal: at least 0.5 of the bare
// path's captures per second. By design the capturer does the bare path's work and, for the same
// change, copies it into its frame, copies it again into the other frame at the next capture (each
// frame takes the changes it missed) and compares it there with the frame before: about twice the
// bare path's copies on top of its reads. Also printed: the bytes each side copies per capture.
#include "base/desktop/frame.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"
#include "base/desktop/test/recording_shared_memory_delegate.h"
#include "base/desktop/test/x11_screen.h"
#include "base/desktop/x11/x11_frame_source.h"
#include "base/ipc/shared_memory_factory.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "host/desktop_agent/win/screen_capturer_dxgi.h"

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

// A capture loop: the DXGI capturer as the desktop agent runs it (frames in shared memory), or
// the bare X path, counting the bytes of the updated area each capture copies.
class Loop
{
public:
    virtual ~Loop() = default;

    bool start() { return capture() && capture() && capture(); }

    bool capture()
    {
        const base::Frame* frame = captureFrame();
        if (!frame || frame->size() != kScreenSize)
            return false;
        for (base::Region::Iterator it(frame->constUpdatedRegion()); !it.isAtEnd(); it.advance())
            bytes_ += int64_t{it.rect().width()} * it.rect().height() * 4;
        ++captures_;
        return true;
    }

    double bytesPerCapture() const
    {
        return captures_ ? static_cast<double>(bytes_) / static_cast<double>(captures_) : 0;
    }

protected:
    virtual const base::Frame* captureFrame() = 0;

private:
    int64_t bytes_ = 0;
    int64_t captures_ = 0;
};

class DxgiLoop final : public Loop
{
public:
    DxgiLoop() { capturer_.setSharedMemoryFactory(&factory_); }

private:
    const base::Frame* captureFrame() final
    {
        host::ScreenCapturer::Error error;
        return capturer_.captureFrame(&error);
    }

    base::test::RecordingSharedMemoryDelegate delegate_;
    base::SharedMemoryFactory factory_{&delegate_};
    host::ScreenCapturerDxgi capturer_;
};

// The X11 frame source and one picture it keeps up to date: XDamage tells the changes, MIT-SHM
// reads them, and only they are copied into the picture.
class BareXLoop final : public Loop
{
public:
    explicit BareXLoop(const std::string& display)
        : source_(base::x11::X11FrameSource::create(display, base::Rect::makeSize(kScreenSize))),
          picture_(base::FrameSimple::create(kScreenSize, base::PixelFormat::ARGB()))
    {}

private:
    const base::Frame* captureFrame() final
    {
        if (!source_ || !picture_ ||
            source_->updateFrame(picture_.get()) != base::FrameSource::Result::CAPTURED)
        {
            return nullptr;
        }
        return picture_.get();
    }

    std::unique_ptr<base::x11::X11FrameSource> source_;
    std::unique_ptr<base::Frame> picture_;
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

void BM_DxgiCapturerOverBareX(benchmark::State& state)
{
    DxgiLoop dxgi;
    BareXLoop bare(g_screen->xvfb()->displayName());
    if (!dxgi.start() || !bare.start())
    {
        state.SkipWithError("cannot capture");
        return;
    }
    bench::Samples seconds;
    int64_t drawn = 0;
    for (auto _ : state)
    {
        if (!bench::timeAlternately(
                &seconds, "dxgi", [&]() { return captureRound(dxgi, &drawn); }, "bare",
                [&]() { return captureRound(bare, &drawn); }))
        {
            state.SkipWithError("capture failed");
            break;
        }
    }
    state.counters["ratio"] = bench::medianRatio(seconds, "bare", "dxgi");
    state.counters["dxgi captures/s"] = kCapturesPerRound / bench::median(seconds["dxgi"]);
    state.counters["bare captures/s"] = kCapturesPerRound / bench::median(seconds["bare"]);
    state.counters["dxgi bytes/capture"] = dxgi.bytesPerCapture();
    state.counters["bare bytes/capture"] = bare.bytesPerCapture();
}
BENCHMARK(BM_DxgiCapturerOverBareX)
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

    const char* name = "BM_DxgiCapturerOverBareX/real_time";
    std::printf(
        "\nCaptures per second of a 1920x1080 screen with 5 %% changed before each "
        "capture, DXGI over the bare X path (XDamage and MIT-SHM into one kept picture; median of "
        "alternating rounds):\n");
    bench::printGoal("DXGI / bare X captures/s", reporter.counter(name, "ratio"), true, 0.5);
    bench::printFigure("  DXGI captures/s", reporter.counter(name, "dxgi captures/s"));
    bench::printFigure("  bare X captures/s", reporter.counter(name, "bare captures/s"));
    std::printf("Bytes of the updated area per capture: DXGI %.0f, bare X %.0f\n",
                reporter.counter(name, "dxgi bytes/capture"),
                reporter.counter(name, "bare bytes/capture"));
    return 0;
}
