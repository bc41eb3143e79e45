// Captures of a 1920 × 1080 screen of a private Xvfb through the GDI capturer (frames in shared
// memory, as the desktop agent has them, and the block differ), unchanged and with 5 % of it
// redrawn before each capture, beside a bare loop on the same display: read the screen with
// XShmGetImage into one of two images in the same kind of memory and compare every row with the
// other image (memcmp), the least a loop must read to know what changed. The two run in
// alternating rounds of the same benchmark, so both see the same machine load; the figure is the
// median over the rounds. Goal: at least 0.8 of the bare loop's captures per second.

#include "base/desktop/frame.h"
#include "base/desktop/test/recording_shared_memory_delegate.h"
#include "base/desktop/test/x11_screen.h"
#include "base/ipc/shared_memory_factory.h"
#include "base/x11/shm_image.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "host/desktop_agent/win/screen_capturer_gdi.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const base::Size kScreenSize(1920, 1080);
// 432 × 240 is 5 % of the screen.
const base::Rect kChangedArea = base::Rect::makeXYWH(700, 400, 432, 240);
// Captures of each loop per round: enough work to time, short enough that the load the two
// loops see stays alike.
constexpr int kCapturesPerRound = 20;
constexpr int kRounds = 15;

std::unique_ptr<base::test::X11Screen> g_screen;

// Zero-filled memory of its own that the X server can map.
struct Memory
{
    ~Memory()
    {
        if (data)
            munmap(data, size);
        if (fd >= 0)
            close(fd);
    }

    bool allocate(size_t bytes)
    {
        fd = memfd_create("bench-image", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0)
            return false;
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED)
            return false;
        data = static_cast<uint8_t*>(mapped);
        size = bytes;
        return true;
    }

    int fd = -1;
    uint8_t* data = nullptr;
    size_t size = 0;
};

// A screen with something on it: stripes of many colours.
bool paintScreen()
{
    for (int32_t y = 0; y < kScreenSize.height(); y += 24)
    {
        const uint32_t rgb = static_cast<uint32_t>(y * 2654435761u) & 0xFFFFFF;
        if (!g_screen->fill(base::Rect::makeXYWH(0, y, kScreenSize.width(), 24), rgb))
            return false;
    }
    return true;
}

// The capturer as the desktop agent runs it, with both frames of its ring made.
class GdiLoop
{
public:
    bool start()
    {
        capturer_.setSharedMemoryFactory(&factory_);
        return capture() && capture();
    }

    bool capture()
    {
        host::ScreenCapturer::Error error;
        const base::Frame* frame = capturer_.captureFrame(&error);
        if (!frame || frame->size() != kScreenSize)
            return false;
        const base::Rect bounds = frame->constUpdatedRegion().bounds();
        updated_pixels_ += int64_t{bounds.width()} * bounds.height();
        ++captures_;
        return true;
    }

    double updatedPercent() const
    {
        return captures_
                   ? 100.0 * static_cast<double>(updated_pixels_) / static_cast<double>(captures_) /
                         (kScreenSize.width() * kScreenSize.height())
                   : 0;
    }

private:
    base::test::RecordingSharedMemoryDelegate delegate_;
    base::SharedMemoryFactory factory_{&delegate_};
    host::ScreenCapturerGdi capturer_;
    int64_t updated_pixels_ = 0;
    int64_t captures_ = 0;
};

// XShmGetImage into one of two images, each row compared with the other image.
class BareLoop
{
public:
    ~BareLoop()
    {
        // The images go before the memory they lie in and the connection they were made on.
        for (auto& image : images_)
            image.reset();
    }

    bool start()
    {
        connection_ = base::x11::Connection::open(g_screen->xvfb()->displayName());
        const size_t bytes = static_cast<size_t>(kScreenSize.width()) * kScreenSize.height() * 4;
        for (int i = 0; i < 2; ++i)
        {
            if (!connection_ || !memories_[i].allocate(bytes))
                return false;
            images_[i] = base::x11::ShmImage::attach(connection_.get(), kScreenSize,
                                                     memories_[i].fd, memories_[i].data, 0);
            if (!images_[i])
                return false;
        }
        return capture() && capture();
    }

    bool capture()
    {
        base::x11::ShmImage* current = images_[count_ % 2].get();
        const base::x11::ShmImage* previous = images_[(count_ + 1) % 2].get();
        ++count_;
        if (!current->get(base::Point(0, 0)))
            return false;
        const size_t row_bytes = static_cast<size_t>(kScreenSize.width()) * 4;
        int changed_rows = 0;
        for (int32_t y = 0; y < kScreenSize.height(); ++y)
        {
            const size_t offset = static_cast<size_t>(y) * static_cast<size_t>(current->stride());
            changed_rows +=
                std::memcmp(current->data() + offset, previous->data() + offset, row_bytes) != 0;
        }
        benchmark::DoNotOptimize(changed_rows);
        return true;
    }

private:
    std::unique_ptr<base::x11::Connection> connection_;
    Memory memories_[2];
    std::unique_ptr<base::x11::ShmImage> images_[2];
    int64_t count_ = 0;
};

// One round of |loop|, with 5 % of the screen redrawn before each capture when |changing|;
// false when a capture failed.
template <typename Loop>
bool captureRound(Loop& loop, bool changing, int64_t* drawn)
{
    for (int i = 0; i < kCapturesPerRound; ++i)
    {
        if (changing)
            g_screen->fill(kChangedArea, (*drawn)++ % 2 ? 0xC04020 : 0x2040C0);
        if (!loop.capture())
            return false;
    }
    return true;
}

void BM_GdiCapturerOverBareLoop(benchmark::State& state)
{
    const bool changing = state.range(0) != 0;
    GdiLoop gdi;
    BareLoop bare;
    if (!paintScreen() || !gdi.start() || !bare.start())
    {
        state.SkipWithError("cannot capture");
        return;
    }
    bench::Samples seconds;
    int64_t drawn = 0;
    for (auto _ : state)
    {
        if (!bench::timeAlternately(
                &seconds, "gdi", [&]() { return captureRound(gdi, changing, &drawn); }, "bare",
                [&]() { return captureRound(bare, changing, &drawn); }))
        {
            state.SkipWithError("capture failed");
            break;
        }
    }
    state.counters["ratio"] = bench::medianRatio(seconds, "bare", "gdi");
    state.counters["gdi captures/s"] = kCapturesPerRound / bench::median(seconds["gdi"]);
    state.counters["bare captures/s"] = kCapturesPerRound / bench::median(seconds["bare"]);
    state.counters["updated %"] = gdi.updatedPercent();
}
BENCHMARK(BM_GdiCapturerOverBareLoop)
    ->Arg(0)
    ->Arg(5)
    ->ArgName("changed %")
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

    std::printf(
        "\nCaptures per second of a 1920x1080 screen through the GDI capturer, over a bare "
        "XShmGetImage + memcmp loop (median of alternating rounds):\n");
    bench::printGoal("GDI capturer / bare loop captures/s, unchanged screen",
                     reporter.counter("BM_GdiCapturerOverBareLoop/changed %:0/real_time", "ratio"),
                     true, 0.8);
    bench::printGoal("GDI capturer / bare loop captures/s, 5 % of the screen changed",
                     reporter.counter("BM_GdiCapturerOverBareLoop/changed %:5/real_time", "ratio"),
                     true, 0.8);
    return 0;
}
