// Captures of a 1920 × 1080 screen of a private Xvfb through the GDI capturer (frames in shared
// memory, as the desktop agent has them, and the block differ), unchanged and with 5 % of it
// redrawn before each capture, beside a bare loop on the same display in the same run: read the
// screen with XShmGetImage into one of two images in the same kind of memory and compare every
// row with the other image (memcmp), the least a loop must read to know what changed.
// Goal: at least 0.8 of the bare loop's captures per second.

#include "base/desktop/frame.h"
#include "base/desktop/test/recording_shared_memory_delegate.h"
#include "base/desktop/test/x11_screen.h"
#include "base/ipc/shared_memory_factory.h"
#include "base/x11/shm_image.h"
#include "host/win/screen_capturer_gdi.h"
#include "media_bench_report.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const base::Size kScreenSize(1920, 1080);
// 432 × 240 is 5 % of the screen.
const base::Rect kChangedArea = base::Rect::makeXYWH(700, 400, 432, 240);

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

// Before each capture of a changing screen, 5 % of it gets another colour.
void changeScreen(benchmark::State& state, int64_t iteration)
{
    if (state.range(0) == 0)
        return;
    g_screen->fill(kChangedArea, iteration % 2 ? 0xC04020 : 0x2040C0);
}

void BM_ScreenCapturerGdi(benchmark::State& state)
{
    if (!paintScreen())
    {
        state.SkipWithError("cannot draw");
        return;
    }
    base::test::RecordingSharedMemoryDelegate delegate;
    base::SharedMemoryFactory factory(&delegate);
    host::ScreenCapturerGdi capturer;
    capturer.setSharedMemoryFactory(&factory);
    host::ScreenCapturer::Error error;
    // Both frames of the ring made and mapped by the server, as in a running session.
    for (int i = 0; i < 2; ++i)
    {
        if (!capturer.captureFrame(&error))
        {
            state.SkipWithError("capture failed");
            return;
        }
    }
    int64_t iteration = 0;
    int64_t updated_pixels = 0;
    for (auto _ : state)
    {
        changeScreen(state, iteration++);
        const base::Frame* frame = capturer.captureFrame(&error);
        if (!frame || frame->size() != kScreenSize)
        {
            state.SkipWithError("capture failed");
            break;
        }
        const base::Rect bounds = frame->constUpdatedRegion().bounds();
        updated_pixels += int64_t{bounds.width()} * bounds.height();
    }
    state.counters["captures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["updated %"] = state.iterations()
                                      ? 100.0 * static_cast<double>(updated_pixels) /
                                            static_cast<double>(state.iterations()) /
                                            (kScreenSize.width() * kScreenSize.height())
                                      : 0;
}
BENCHMARK(BM_ScreenCapturerGdi)
    ->Arg(0)
    ->Arg(5)
    ->ArgName("changed %")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5);

void BM_BareXShmGetImageAndMemcmp(benchmark::State& state)
{
    if (!paintScreen())
    {
        state.SkipWithError("cannot draw");
        return;
    }
    std::unique_ptr<base::x11::Connection> connection =
        base::x11::Connection::open(g_screen->xvfb()->displayName());
    // The same kind of memory the capturer's frames lie in: shared memory the server maps.
    const size_t mapping_size = static_cast<size_t>(kScreenSize.width()) * kScreenSize.height() * 4;
    Memory memories[2];
    std::unique_ptr<base::x11::ShmImage> images[2];
    for (int i = 0; i < 2; ++i)
    {
        if (connection && memories[i].allocate(mapping_size))
        {
            images[i] = base::x11::ShmImage::attach(connection.get(), kScreenSize, memories[i].fd,
                                                    memories[i].data, 0);
        }
    }
    if (!images[0] || !images[1])
    {
        state.SkipWithError("no MIT-SHM image");
        return;
    }
    const size_t row_bytes = static_cast<size_t>(kScreenSize.width()) * 4;
    for (auto& image : images)
    {
        if (!image->get(base::Point(0, 0)))
        {
            state.SkipWithError("read failed");
            return;
        }
    }
    int64_t iteration = 0;
    for (auto _ : state)
    {
        changeScreen(state, iteration);
        base::x11::ShmImage* current = images[iteration % 2].get();
        const base::x11::ShmImage* previous = images[(iteration + 1) % 2].get();
        ++iteration;
        if (!current->get(base::Point(0, 0)))
        {
            state.SkipWithError("read failed");
            break;
        }
        // Every row: finding what changed means reading all of it, not stopping at the first
        // difference.
        int changed_rows = 0;
        for (int32_t y = 0; y < kScreenSize.height(); ++y)
        {
            const size_t offset = static_cast<size_t>(y) * static_cast<size_t>(current->stride());
            changed_rows +=
                std::memcmp(current->data() + offset, previous->data() + offset, row_bytes) != 0;
        }
        benchmark::DoNotOptimize(changed_rows);
    }
    state.counters["captures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    for (auto& image : images)
        image.reset();
}
BENCHMARK(BM_BareXShmGetImageAndMemcmp)
    ->Arg(0)
    ->Arg(5)
    ->ArgName("changed %")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5);

} // namespace

int main(int argc, char** argv)
{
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
        "XShmGetImage + memcmp loop:\n");
    bench::printFigure("unchanged screen",
                       reporter.speedRatio("BM_ScreenCapturerGdi/changed %:0/real_time",
                                           "BM_BareXShmGetImageAndMemcmp/changed %:0/real_time"),
                       "goal >= 0.80");
    bench::printFigure("5 % of the screen changed",
                       reporter.speedRatio("BM_ScreenCapturerGdi/changed %:5/real_time",
                                           "BM_BareXShmGetImageAndMemcmp/changed %:5/real_time"),
                       "goal >= 0.80");
    return 0;
}
