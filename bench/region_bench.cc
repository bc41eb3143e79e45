// Building a region from many rectangles: 1,000, 10,000 and 100,000 disjoint rectangles in
// random and in raster order, and 10,000 and 100,000 overlapping ones, added at once. Two
// baselines in the same run: a plain sweep written here with standard containers (sweep()),
// which gives the same rectangles, and the union of one rectangle at a time up to
// 10,000 rectangles (at 100,000 it takes seconds). Cases and baselines alternate; the figures
// are medians.
// Goals: at least the plain sweep's speed at 100,000 rectangles, disjoint and overlapping; faster
// than one at a time; growth close to linear.

#include "base/desktop/region.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <span>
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
    static std::vector<base::Rect> sets[std::size(kCounts)][3];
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

// The plain sweep's result, in the region's banded order: the rectangles sorted by top and left;
// from band to band the rectangles that cover the band, kept in order of their left edges (those
// that start at the band's top merged in), give its spans in one pass that also drops those that
// end with it.
std::vector<base::Region::Box> sweep(const std::vector<base::Rect>& input)
{
    std::vector<base::Rect> sorted;
    sorted.reserve(input.size());
    for (const base::Rect& rect : input)
    {
        if (!rect.isEmpty())
            sorted.push_back(rect);
    }
    const auto by_left = [](const base::Rect& a, const base::Rect& b) {
        return a.left() < b.left();
    };
    std::sort(sorted.begin(), sorted.end(), [](const base::Rect& a, const base::Rect& b) {
        return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
    });

    std::vector<base::Region::Box> result;
    std::vector<base::Rect> active;
    std::vector<base::Rect> merged;
    size_t previous_start = 0;
    size_t previous_count = 0;
    size_t next = 0;
    int top = 0;
    while (next < sorted.size() || !active.empty())
    {
        if (active.empty())
            top = sorted[next].top();
        const size_t first_new = next;
        while (next < sorted.size() && sorted[next].top() == top)
            ++next;
        merged.clear();
        std::merge(active.begin(), active.end(), sorted.begin() + static_cast<ptrdiff_t>(first_new),
                   sorted.begin() + static_cast<ptrdiff_t>(next), std::back_inserter(merged),
                   by_left);
        active.swap(merged);

        int bottom = next < sorted.size() ? sorted[next].top() : INT32_MAX;
        for (const base::Rect& rect : active)
            bottom = std::min(bottom, rect.bottom());

        const size_t band_start = result.size();
        auto emit = [&](int x1, int x2) {
            result.push_back({static_cast<int16_t>(x1), static_cast<int16_t>(top),
                              static_cast<int16_t>(x2), static_cast<int16_t>(bottom)});
        };
        int x1 = active.front().left();
        int x2 = active.front().right();
        for (const base::Rect& rect : active)
        {
            if (rect.left() <= x2)
            {
                x2 = std::max(x2, rect.right());
            }
            else
            {
                emit(x1, x2);
                x1 = rect.left();
                x2 = rect.right();
            }
        }
        emit(x1, x2);
        std::erase_if(active, [bottom](const base::Rect& rect) { return rect.bottom() <= bottom; });

        // A band with the spans of the one just above it extends that one.
        const size_t band_count = result.size() - band_start;
        const bool same =
            previous_count == band_count && result[previous_start].y2 == top &&
            std::equal(result.begin() + static_cast<ptrdiff_t>(band_start), result.end(),
                       result.begin() + static_cast<ptrdiff_t>(previous_start),
                       [](const base::Region::Box& a, const base::Region::Box& b) {
                           return a.x1 == b.x1 && a.x2 == b.x2;
                       });
        if (same)
        {
            result.resize(band_start);
            for (size_t i = previous_start; i < band_start; ++i)
                result[i].y2 = static_cast<int16_t>(bottom);
        }
        else
        {
            previous_start = band_start;
            previous_count = band_count;
        }
        top = bottom;
    }
    return result;
}

void BM_RegionPlainSweep(benchmark::State& state)
{
    const std::vector<base::Rect>& input =
        rects(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    size_t count = 0;
    for (auto _ : state)
    {
        const std::vector<base::Region::Box> boxes = sweep(input);
        count = boxes.size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["result_rects"] = static_cast<double>(count);
}

// The region and the sweep must describe the same pixels in the same rectangles, or the
// comparison means nothing.
bool sameAsSweep(int count, int order)
{
    const std::vector<base::Rect>& input = rects(count, order);
    base::Region region;
    region.addRects(input);
    const std::vector<base::Region::Box> boxes = sweep(input);
    const std::span<const base::Region::Box> ours = region.boxes();
    return std::equal(ours.begin(), ours.end(), boxes.begin(), boxes.end());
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
    cases.push_back({100000, kOverlapping});
    for (const Case& c : cases)
    {
        if (!sameAsSweep(c.count, c.order))
        {
            std::fprintf(stderr, "The region and the plain sweep differ on %d %s rectangles\n",
                         c.count, orderName(c.order));
            return 1;
        }
    }

    for (int i = 0; i < kAlternations; ++i)
    {
        for (const Case& c : cases)
        {
            benchmark::RegisterBenchmark("BM_RegionAddRects", BM_RegionAddRects)
                ->Args({c.count, c.order})
                ->MinTime(0.1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("BM_RegionPlainSweep", BM_RegionPlainSweep)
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
        const double swept = ms(caseName("BM_RegionPlainSweep", c.count, c.order));
        std::printf("%s: %.3f ms, plain sweep %.3f ms\n", label.c_str(), ours, swept);
        const double versus_sweep = ours > 0 && swept > 0 ? swept / ours : bench::kMissing;
        if (c.count == 100000)
            bench::printGoal(label + ", speed vs plain sweep", versus_sweep, true, 1);
        else
            bench::printFigure(label + ", speed vs plain sweep", versus_sweep);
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
