// The block differ on an unchanged pair of 1920 × 1080 screen pictures, beside memcmp over the
// same two buffers. Goal: at least 0.6 of memcmp's bytes per second.

#include "base/desktop/differ.h"
#include "base/desktop/region.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/logging.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

const base::Size kScreenSize(1920, 1080);

struct Pictures
{
    Pictures()
    {
        const base::test::ScreenCorpus corpus(kScreenSize);
        previous = corpus.picture(0);
        // A separate copy: the comparison must read two buffers, as the capturer does.
        current = previous;
    }

    std::vector<uint8_t> previous;
    std::vector<uint8_t> current;
};

const Pictures& pictures()
{
    static const Pictures instance;
    return instance;
}

void BM_DifferUnchanged(benchmark::State& state)
{
    const Pictures& p = pictures();
    base::Differ differ(kScreenSize);
    base::Region region;

    for (auto _ : state)
    {
        region.clear();
        differ.markDirtyBlocks(p.previous.data(), p.current.data());
        differ.mergeBlocks(&region);
        benchmark::DoNotOptimize(region.isEmpty());
    }
    if (!region.isEmpty())
        state.SkipWithError("unchanged pictures gave a change");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.current.size()));
}
BENCHMARK(BM_DifferUnchanged)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void BM_MemcmpUnchanged(benchmark::State& state)
{
    const Pictures& p = pictures();
    for (auto _ : state)
    {
        const int result = std::memcmp(p.previous.data(), p.current.data(), p.current.size());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.current.size()));
}
BENCHMARK(BM_MemcmpUnchanged)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// The plain block compare, for comparison with the vector one that the differ picks.
void BM_DifferPlainCompare(benchmark::State& state)
{
    const Pictures& p = pictures();
    const int bytes_per_row = kScreenSize.width() * 4;
    for (auto _ : state)
    {
        int changed = 0;
        for (int y = 0; y + 16 <= kScreenSize.height(); y += 16)
        {
            for (int x = 0; x + 16 <= kScreenSize.width(); x += 16)
            {
                const size_t offset = static_cast<size_t>(y) * bytes_per_row + x * 4;
                changed += base::diffFullBlock_C(p.previous.data() + offset,
                                                 p.current.data() + offset, bytes_per_row);
            }
        }
        benchmark::DoNotOptimize(changed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.current.size()));
}
BENCHMARK(BM_DifferPlainCompare)->Unit(benchmark::kMicrosecond)->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    pictures();

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\nDiffer on an unchanged 1920x1080 pair, bytes per second as a share of "
        "memcmp:\n");
    bench::printFigure("differ (selected compare) / memcmp",
                       reporter.speedRatio("BM_DifferUnchanged", "BM_MemcmpUnchanged"),
                       "goal >= 0.6");
    bench::printFigure("plain block compare / memcmp",
                       reporter.speedRatio("BM_DifferPlainCompare", "BM_MemcmpUnchanged"),
                       "(for reference)");
    return 0;
}
