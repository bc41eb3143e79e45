// The block differ on two pairs of screen pictures: an unchanged pair, beside memcmp over the
// same two buffers, and a pair in which every other block (a checkerboard) changed, where the
// differ's cost includes turning the changed blocks into a region, beside memcmp of the same
// bytes: each block's rows compared until one differs, as the differ must read them. Cases
// alternate with the baselines; the figures are medians.
// The checkerboard pair's speed against memcmp is measured in rounds of a few passes each, in
// turns. Goals: the unchanged 1920 x 1080 pair at least 0.6 of memcmp's bytes per second; the
// checkerboard pair at 1920 x 1080 in under 5 ms and at least as fast as its memcmp, region
// included (the vector compare reads a block's rows side by side where memcmp reads them one
// after the other).

#include "base/desktop/differ.h"
#include "base/desktop/region.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/logging.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kAlternations = 5;
// Rounds of the differ and memcmp in turns on the checkerboard pair, per repetition, and the
// passes of one side in a round: most passes follow one of their own side, as in a capturer that
// compares picture after picture, and the round is long enough for the clock.
constexpr int kRounds = 100;
constexpr int kPassesPerRound = 4;

constexpr int kHd = 0;
constexpr int kUhd = 1;
const base::Size kSizes[] = {base::Size(1920, 1080), base::Size(3840, 2160)};

struct Pictures
{
    explicit Pictures(const base::Size& size)
    {
        const base::test::ScreenCorpus corpus(size);
        previous = corpus.picture(0);
        // A separate copy: the comparison must read two buffers, as the capturer does.
        current = previous;
        checkerboard = previous;
        // One byte in every other block, on a row that varies from block to block, so that the
        // compare stops at different depths.
        const size_t stride = static_cast<size_t>(size.width()) * 4;
        for (int by = 0; by * 16 < size.height(); ++by)
        {
            for (int bx = 0; bx * 16 < size.width(); ++bx)
            {
                if ((bx + by) % 2)
                    continue;
                const int y = std::min(by * 16 + (bx * 7 + by * 3) % 16, size.height() - 1);
                checkerboard[static_cast<size_t>(y) * stride + static_cast<size_t>(bx) * 64] ^=
                    0x01;
            }
        }
    }

    std::vector<uint8_t> previous;
    std::vector<uint8_t> current;
    std::vector<uint8_t> checkerboard;
};

const Pictures& pictures(int size)
{
    static const Pictures hd(kSizes[kHd]);
    static const Pictures uhd(kSizes[kUhd]);
    return size == kHd ? hd : uhd;
}

void BM_DifferUnchanged(benchmark::State& state)
{
    const Pictures& p = pictures(kHd);
    base::Differ differ(kSizes[kHd]);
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

void BM_MemcmpUnchanged(benchmark::State& state)
{
    const Pictures& p = pictures(kHd);
    for (auto _ : state)
    {
        const int result = std::memcmp(p.previous.data(), p.current.data(), p.current.size());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.current.size()));
}

void BM_DifferCheckerboard(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    const Pictures& p = pictures(size);
    base::Differ differ(kSizes[size]);
    base::Region region;

    for (auto _ : state)
    {
        region.clear();
        differ.markDirtyBlocks(p.previous.data(), p.checkerboard.data());
        differ.mergeBlocks(&region);
        benchmark::DoNotOptimize(region.isEmpty());
    }
    state.counters["rects"] = region.rectCount();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.current.size()));
}

// The C library's memcmp, called: with the size a constant the compiler may instead expand a
// memcmp whose result is only tested for zero into word compares in place, in one build or
// caller and not in another, and that baseline runs at up to twice the speed of the call.
int (*volatile g_memcmp)(const void*, const void*, size_t) = &std::memcmp;

// The checkerboard pair through memcmp alone: every 16 x 16 block row by row, up to the first row
// that differs, and the changed blocks counted; no region is made.
int memcmpCheckerboardBlocks(const Pictures& p)
{
    const base::Size& size = kSizes[kHd];
    const size_t stride = static_cast<size_t>(size.width()) * 4;
    int (*const compare)(const void*, const void*, size_t) = g_memcmp;
    int changed = 0;
    for (int y = 0; y + 16 <= size.height(); y += 16)
    {
        for (int x = 0; x + 16 <= size.width(); x += 16)
        {
            const size_t offset = static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
            for (int row = 0; row < 16; ++row)
            {
                const size_t at = offset + static_cast<size_t>(row) * stride;
                if (compare(p.previous.data() + at, p.checkerboard.data() + at, 64) != 0)
                {
                    ++changed;
                    break;
                }
            }
        }
    }
    return changed;
}

void BM_MemcmpCheckerboard(benchmark::State& state)
{
    const Pictures& p = pictures(kHd);
    for (auto _ : state)
        benchmark::DoNotOptimize(memcmpCheckerboardBlocks(p));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.current.size()));
}

// The checkerboard pair at 1920 x 1080 through the differ and through memcmp in turns, a round of
// passes each in alternating order, so that both read the same two buffers through the same
// caches and meet the same load of the machine; the ratio is of the medians of the rounds' times.
void BM_CheckerboardDifferOverMemcmp(benchmark::State& state)
{
    const Pictures& p = pictures(kHd);
    base::Differ differ(kSizes[kHd]);
    base::Region region;
    bench::Samples seconds;
    std::vector<double> round_ratios;
    for (auto _ : state)
    {
        bench::timeAlternately(
            &seconds, "differ",
            [&]() {
                for (int pass = 0; pass < kPassesPerRound; ++pass)
                {
                    region.clear();
                    differ.markDirtyBlocks(p.previous.data(), p.checkerboard.data());
                    differ.mergeBlocks(&region);
                    benchmark::DoNotOptimize(region.isEmpty());
                }
                return true;
            },
            "memcmp",
            [&]() {
                for (int pass = 0; pass < kPassesPerRound; ++pass)
                    benchmark::DoNotOptimize(memcmpCheckerboardBlocks(p));
                return true;
            });
        round_ratios.push_back(seconds["memcmp"].back() / seconds["differ"].back());
    }
    state.counters["ratio"] = bench::medianRatio(seconds, "memcmp", "differ");
    state.counters["ratio_p25"] = bench::percentile(round_ratios, 0.25);
    state.counters["ratio_p75"] = bench::percentile(round_ratios, 0.75);
    state.counters["differ_ms"] = bench::median(seconds["differ"]) * 1e3 / kPassesPerRound;
    state.counters["memcmp_ms"] = bench::median(seconds["memcmp"]) * 1e3 / kPassesPerRound;
}

// The plain block compare over the unchanged pair, for comparison with the vector one that the
// differ picks.
void BM_DifferPlainCompare(benchmark::State& state)
{
    const Pictures& p = pictures(kHd);
    const base::Size& size = kSizes[kHd];
    const int bytes_per_row = size.width() * 4;
    for (auto _ : state)
    {
        int changed = 0;
        for (int y = 0; y + 16 <= size.height(); y += 16)
        {
            for (int x = 0; x + 16 <= size.width(); x += 16)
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

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    pictures(kHd);
    pictures(kUhd);

    for (int i = 0; i < kAlternations; ++i)
    {
        benchmark::RegisterBenchmark("BM_DifferUnchanged", BM_DifferUnchanged)
            ->MinTime(0.2)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_MemcmpUnchanged", BM_MemcmpUnchanged)
            ->MinTime(0.2)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_DifferCheckerboard", BM_DifferCheckerboard)
            ->Arg(kHd)
            ->Arg(kUhd)
            ->MinTime(0.2)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_MemcmpCheckerboard", BM_MemcmpCheckerboard)
            ->MinTime(0.2)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_DifferPlainCompare", BM_DifferPlainCompare)
            ->MinTime(0.2)
            ->Unit(benchmark::kMicrosecond);
    }

    benchmark::RegisterBenchmark("BM_CheckerboardDifferOverMemcmp", BM_CheckerboardDifferOverMemcmp)
        ->Iterations(kRounds)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto ratio = [&](const char* ours, const char* baseline) {
        const double a = reporter.medianNanoseconds(ours);
        const double b = reporter.medianNanoseconds(baseline);
        return a > 0 && b > 0 ? b / a : bench::kMissing;
    };
    auto ms = [&](const char* name) {
        const double ns = reporter.medianNanoseconds(name);
        return ns > 0 ? ns / 1e6 : bench::kMissing;
    };

    std::printf("\nDiffer, medians of %d alternating runs:\n", kAlternations);
    std::printf("selected block compare: %s\n",
                base::Differ::diffFunction() == &base::diffFullBlock_C ? "plain" : "vector");
    bench::printGoal("differ unchanged 1920x1080, bytes/s vs memcmp",
                     ratio("BM_DifferUnchanged", "BM_MemcmpUnchanged"), true, 0.6);
    bench::printGoal("differ every other block changed 1920x1080, ms",
                     ms("BM_DifferCheckerboard/0"), false, 5);
    const char* alternating = "BM_CheckerboardDifferOverMemcmp/real_time";
    bench::printGoal("differ every other block changed 1920x1080, speed vs memcmp of its blocks",
                     reporter.counter(alternating, "ratio"), true, 1);
    bench::printFigure("  the same per round, 25th percentile",
                       reporter.counter(alternating, "ratio_p25"));
    bench::printFigure("  the same per round, 75th percentile",
                       reporter.counter(alternating, "ratio_p75"));
    bench::printFigure("differ every other block changed 3840x2160, ms",
                       ms("BM_DifferCheckerboard/1"));
    bench::printFigure("plain block compare unchanged 1920x1080, bytes/s vs memcmp",
                       ratio("BM_DifferPlainCompare", "BM_MemcmpUnchanged"));
    return 0;
}
