// The union of 10,000 rectangles into a region, one rectangle at a time as capturers add them,
// beside painting the same rectangles into a one-byte-per-pixel mask of the screen.

#include "base/desktop/region.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRectCount = 10000;

enum Shape
{
    // 16-pixel blocks and short runs of them, as the differ and damage reports give.
    kBlocks = 0,
    // Rectangles of any size and position, many overlapping.
    kMixed = 1,
};

const std::vector<base::Rect>& rects(Shape shape)
{
    static const std::vector<base::Rect> sets[2] = {
        [] {
            std::mt19937 rng(1);
            std::vector<base::Rect> result;
            for (int i = 0; i < kRectCount; ++i)
            {
                const int x = static_cast<int>(rng() % (kWidth / 16)) * 16;
                const int y = static_cast<int>(rng() % (kHeight / 16)) * 16;
                const int w = 16 * (1 + static_cast<int>(rng() % 4));
                result.push_back(base::Rect(x, y, std::min(x + w, kWidth), y + 16));
            }
            return result;
        }(),
        [] {
            std::mt19937 rng(2);
            std::vector<base::Rect> result;
            for (int i = 0; i < kRectCount; ++i)
            {
                const int x = static_cast<int>(rng() % kWidth);
                const int y = static_cast<int>(rng() % kHeight);
                const int w = 1 + static_cast<int>(rng() % 200);
                const int h = 1 + static_cast<int>(rng() % 60);
                result.push_back(
                    base::Rect(x, y, std::min(x + w, kWidth), std::min(y + h, kHeight)));
            }
            return result;
        }(),
    };
    return sets[shape];
}

void BM_RegionUnion(benchmark::State& state)
{
    const std::vector<base::Rect>& input = rects(static_cast<Shape>(state.range(0)));
    int count = 0;
    for (auto _ : state)
    {
        base::Region region;
        for (const base::Rect& rect : input)
            region.addRect(rect);
        count = region.rectCount();
        benchmark::DoNotOptimize(count);
    }
    state.counters["result_rects"] = count;
    state.SetItemsProcessed(state.iterations() * kRectCount);
}
BENCHMARK(BM_RegionUnion)->Arg(kBlocks)->Arg(kMixed)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void BM_MaskPaint(benchmark::State& state)
{
    const std::vector<base::Rect>& input = rects(static_cast<Shape>(state.range(0)));
    std::vector<uint8_t> mask(static_cast<size_t>(kWidth) * kHeight);
    for (auto _ : state)
    {
        std::memset(mask.data(), 0, mask.size());
        for (const base::Rect& rect : input)
        {
            for (int y = rect.top(); y < rect.bottom(); ++y)
                std::memset(mask.data() + static_cast<size_t>(y) * kWidth + rect.left(), 1,
                            static_cast<size_t>(rect.width()));
        }
        benchmark::DoNotOptimize(mask.data());
    }
    state.SetItemsProcessed(state.iterations() * kRectCount);
}
BENCHMARK(BM_MaskPaint)->Arg(kBlocks)->Arg(kMixed)->Unit(benchmark::kMicrosecond)->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nUnion of 10,000 rectangles (speed relative to painting a screen mask):\n");
    for (const char* arg : {"0", "1"})
    {
        const std::string region = std::string("BM_RegionUnion/") + arg;
        const std::string mask = std::string("BM_MaskPaint/") + arg;
        const bench::CollectingReporter::Result* result = reporter.find(region);
        std::printf("%s: %.0f us per 10,000 rectangles\n", region.c_str(),
                    result ? result->ns_per_iteration / 1000 : -1.0);
        bench::printFigure((region + " vs mask paint").c_str(), reporter.speedRatio(region, mask),
                           "(higher is faster)");
    }
    return 0;
}
