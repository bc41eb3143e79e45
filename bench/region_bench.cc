// Building a region from many rectangles: 1,000, 10,000 and 100,000 disjoint rectangles in
// random and in raster order, and 10,000 overlapping ones, added at once. The baseline is the
// union of one rectangle at a time, measured in the same run up to 10,000 rectangles (at
// 100,000 it takes seconds). Cases and baselines alternate; the figures are medians.
// Goals: 100,000 disjoint rectangles in under 100 ms, and growth close to linear.

#include "base/desktop/region.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kAlternations = 5;

// Disjoint rectangles sit one in each cell of a grid, at the cell's top left, with a width and
// height of 1 to kCell - 1 pixels, so that rows of rectangles split into bands of several
// heights and no two rectangles touch.
constexpr int kCell = 8;

constexpr int kCounts[] = {1000, 10000, 100000};
// The one-at-a-time baseline costs O(n^2); it runs up to this many rectangles.
constexpr int kMaxBaselineCount = 10000;

enum Order
{
    kRandom = 0,
    // Top to bottom, then left to right, as the differ gives its blocks.
    kRaster = 1,
    // Rectangles of any size and position on a 1920 x 1080 screen, many overlapping.
    kOverlapping = 2,
};

const char* orderName(int order)
{
    switch (order)
    {
        case kRandom:
            return "random";
        case kRaster:
            return "raster";
        default:
            return "overlapping";
    }
}

std::vector<base::Rect> makeRects(int count, int order)
{
    std::vector<base::Rect> result;
    std::mt19937 rng(static_cast<unsigned>(count * 3 + order));
    if (order == kOverlapping)
    {
        for (int i = 0; i < count; ++i)
        {
            const int x = static_cast<int>(rng() % 1920);
            const int y = static_cast<int>(rng() % 1080);
            result.push_back(base::Rect::makeXYWH(x, y, 1 + static_cast<int>(rng() % 200),
                                                  1 + static_cast<int>(rng() % 60)));
        }
        return result;
    }

    const int columns = static_cast<int>(std::ceil(std::sqrt(count)));
    for (int i = 0; i < count; ++i)
    {
        const int x = (i % columns) * kCell;
        const int y = (i / columns) * kCell;
        result.push_back(base::Rect::makeXYWH(x, y, 1 + static_cast<int>(rng() % (kCell - 1)),
                                              1 + static_cast<int>(rng() % (kCell - 1))));
    }
    if (order == kRandom)
        std::shuffle(result.begin(), result.end(), rng);
    return result;
}

const std::vector<base::Rect>& rects(int count, int order)
{
    static std::vector<base::Rect> sets[3][3];
    const int index = static_cast<int>(std::find(std::begin(kCounts), std::end(kCounts), count) -
                                       std::begin(kCounts));
    std::vector<base::Rect>& set = sets[index][order];
    if (set.empty())
        set = makeRects(count, order);
    return set;
}

void BM_RegionAddRects(benchmark::State& state)
{
    const std::vector<base::Rect>& input =
        rects(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int count = 0;
    for (auto _ : state)
    {
        base::Region region;
        region.addRects(input);
        count = region.rectCount();
        benchmark::DoNotOptimize(count);
    }
    state.counters["result_rects"] = count;
}

void BM_RegionOneAtATime(benchmark::State& state)
{
    const std::vector<base::Rect>& input =
        rects(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int count = 0;
    for (auto _ : state)
    {
        base::Region region;
        for (const base::Rect& rect : input)
            region.unionOf(region, base::Region(rect));
        count = region.rectCount();
        benchmark::DoNotOptimize(count);
    }
    state.counters["result_rects"] = count;
}

std::string caseName(const char* function, int count, int order)
{
    return std::string(function) + "/" + std::to_string(count) + "/" + std::to_string(order);
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    struct Case
    {
        int count;
        int order;
    };
    std::vector<Case> cases;
    for (int count : kCounts)
    {
        cases.push_back({count, kRandom});
        cases.push_back({count, kRaster});
    }
    cases.push_back({10000, kOverlapping});
    for (const Case& c : cases)
        rects(c.count, c.order);

    for (int i = 0; i < kAlternations; ++i)
    {
        for (const Case& c : cases)
        {
            benchmark::RegisterBenchmark("BM_RegionAddRects", BM_RegionAddRects)
                ->Args({c.count, c.order})
                ->MinTime(0.1)
                ->Unit(benchmark::kMillisecond);
            if (c.count <= kMaxBaselineCount)
            {
                benchmark::RegisterBenchmark("BM_RegionOneAtATime", BM_RegionOneAtATime)
                    ->Args({c.count, c.order})
                    ->MinTime(0.1)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }

    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nRegions from many rectangles at once (medians of %d alternating runs):\n",
                kAlternations);
    auto ms = [&](const std::string& name) {
        const double ns = reporter.medianNanoseconds(name);
        return ns == bench::kMissing ? ns : ns / 1e6;
    };
    for (const Case& c : cases)
    {
        const std::string label = std::string("region ") + std::to_string(c.count) + " " +
                                  orderName(c.order) + " rectangles";
        const double ours = ms(caseName("BM_RegionAddRects", c.count, c.order));
        if (c.count == 100000)
            bench::printGoal(label + ", ms", ours, false, 100);
        if (c.count <= kMaxBaselineCount)
        {
            const double baseline = ms(caseName("BM_RegionOneAtATime", c.count, c.order));
            if (ours > 0 && baseline > 0)
                std::printf("%s: %.3f ms, one at a time %.3f ms\n", label.c_str(), ours, baseline);
            bench::printGoal(label + ", speed vs one at a time",
                             ours > 0 && baseline > 0 ? baseline / ours : bench::kMissing, true, 1);
        }
    }
    // O(n log n) grows by about 12 from 10,000 to 100,000 rectangles; O(n^2) by 100.
    for (int order : {kRandom, kRaster})
    {
        const double small = ms(caseName("BM_RegionAddRects", 10000, order));
        const double large = ms(caseName("BM_RegionAddRects", 100000, order));
        bench::printGoal(std::string("region growth 10000 to 100000 ") + orderName(order) +
                             " rectangles, time ratio",
                         small > 0 && large > 0 ? large / small : bench::kMissing, false, 20);
    }
    return 0;
}
