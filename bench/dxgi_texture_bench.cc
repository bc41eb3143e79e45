// A whole 1920 × 1080 screen made readable through the DXGI texture helper over the X11 backend
// (copy into the staging texture, map, release), beside a bare MIT-SHM read of the same screen of
// the same private Xvfb in the same run. Goal: the helper costs at most 10 % more.
//
// The two alternate several times and the ratio is taken between their median wall times: the
// copy is the X server's work, so the process's own CPU time says little, and the fastest of a
// few runs says more about one lucky run than about either.

#include "base/desktop/win/d3d_device.h"
#include "base/desktop/win/dxgi_texture_staging.h"
#include "base/desktop/win/dxgi_desktop_backend_win.h"
#include "base/test/xvfb.h"
#include "base/x11/connection.h"
#include "base/x11/shm_image.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

const base::Size kScreenSize(1920, 1080);
// The bare read's own time moves by up to half from one run to the next as the machine's memory
// bandwidth shifts: nine alternations keep one such stretch from deciding the median.
constexpr int kAlternations = 9;

std::unique_ptr<base::test::Xvfb> g_xvfb;

// Copying the same acquired frame again reads the whole screen each time: only a copy of the
// frame that directly follows the one the stage holds reads just the changed areas.
void BM_DxgiTextureStagingCopy(benchmark::State& state)
{
    using namespace base::win;
    std::vector<base::D3dDevice> devices = base::D3dDevice::enumDevices();
    if (devices.size() != 1)
    {
        state.SkipWithError("no device");
        return;
    }
    std::shared_ptr<DxgiOutput> output;
    std::shared_ptr<DxgiOutput1> output1;
    std::shared_ptr<DxgiOutputDuplication> duplication;
    DXGI_OUTDUPL_FRAME_INFO info;
    std::shared_ptr<DxgiResource> resource;
    if (FAILED(devices[0].dxgiAdapter()->enumOutputs(0, &output)) ||
        FAILED(output->queryOutput1(&output1)) ||
        FAILED(output1->duplicateOutput(devices[0].d3dDevice(), &duplication)) ||
        FAILED(duplication->acquireNextFrame(0, &info, &resource)) || !resource)
    {
        state.SkipWithError("no duplicated frame");
        return;
    }

    base::DxgiTextureStaging texture(devices[0]);
    for (auto _ : state)
    {
        if (!texture.copyFrom(resource.get()))
        {
            state.SkipWithError("copy failed");
            break;
        }
        benchmark::DoNotOptimize(texture.bits()[0]);
        texture.release();
    }
    duplication->releaseFrame();
    state.SetBytesProcessed(state.iterations() * int64_t{kScreenSize.width()} *
                            kScreenSize.height() * 4);
}

void BM_BareXShmGetImage(benchmark::State& state)
{
    std::unique_ptr<base::x11::Connection> connection =
        base::x11::Connection::open(g_xvfb->displayName());
    std::unique_ptr<base::x11::ShmImage> image =
        connection ? base::x11::ShmImage::create(connection.get(), kScreenSize) : nullptr;
    if (!image)
    {
        state.SkipWithError("no MIT-SHM image");
        return;
    }
    for (auto _ : state)
    {
        if (!image->get(base::Point(0, 0)))
        {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image->data()[0]);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kScreenSize.width()} *
                            kScreenSize.height() * 4);
    image.reset();
}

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
    base::win::setDxgiBackend(
        std::make_shared<base::win::DxgiDesktopBackendWin>(g_xvfb->displayName()));
    for (int i = 0; i < kAlternations; ++i)
    {
        benchmark::RegisterBenchmark("BM_DxgiTextureStagingCopy", BM_DxgiTextureStagingCopy)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_BareXShmGetImage", BM_BareXShmGetImage)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    base::win::setDxgiBackend(nullptr);
    g_xvfb.reset();

    std::printf(
        "\nWhole 1920x1080 screen read through the DXGI texture helper, time over a bare "
        "XShmGetImage (medians of %d alternating runs):\n",
        kAlternations);
    const double copy = reporter.medianNanoseconds("BM_DxgiTextureStagingCopy/real_time");
    const double bare = reporter.medianNanoseconds("BM_BareXShmGetImage/real_time");
    bench::printGoal("texture copy time / bare XShmGetImage time",
                     copy > 0 && bare > 0 ? copy / bare : bench::kMissing, false, 1.10);
    return 0;
}
