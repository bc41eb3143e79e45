// A log statement below the minimum severity must cost next to nothing: it is
// measured beside an empty loop of the same shape.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/logging.h"
#include "bench_environment.h"
#include "bench_report.h"

namespace {

void BM_EmptyLoop(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(++i);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EmptyLoop);

void BM_SuppressedLog(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(++i);
        LOG(INFO) << "suppressed record " << i;
        // Forces the level to be read again on every pass, as at a real log
        // site between other work.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SuppressedLog);

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    // The default level is WARNING, so INFO records are suppressed; no file is
    // opened because nothing is written.
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double baseline = reporter.nanoseconds("BM_EmptyLoop");
    const double suppressed = reporter.nanoseconds("BM_SuppressedLog");
    const bool measured = baseline > 0.0 && suppressed > 0.0;
    bench::printFigure("suppressed log statement, ns", measured ? suppressed : bench::kMissing);
    bench::printFigure("empty loop, ns", measured ? baseline : bench::kMissing);
    bench::printFigure("suppressed log statement, extra ns over the empty loop",
                       measured ? suppressed - baseline : bench::kMissing);
    bench::printFigure("suppressed log statement / empty loop",
                       measured ? suppressed / baseline : bench::kMissing);
    benchmark::Shutdown();
    return 0;
}
