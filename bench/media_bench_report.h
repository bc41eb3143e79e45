// Collects the results of a benchmark run so that a media benchmark can print its figures as
// ratios to the baseline measured in the same process.

#ifndef BENCH_MEDIA_BENCH_REPORT_H
#define BENCH_MEDIA_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// A figure that could not be computed.
constexpr double kMissing = -1e300;

// Prints to the console as usual and remembers each benchmark's real time per iteration (in
// nanoseconds) and counters. With repetitions the fastest repetition counts: other processes
// on the machine only ever slow a run down.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    struct Result
    {
        double ns_per_iteration = 0;
        std::map<std::string, double> counters;
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const double ns =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            Result& result = results_[nameOf(run)];
            if (result.ns_per_iteration > 0 && result.ns_per_iteration <= ns)
                continue;
            result.ns_per_iteration = ns;
            for (const auto& [name, counter] : run.counters)
                result.counters[name] = counter.value;
        }
    }

    // Null when the benchmark did not run (filtered out or failed).
    const Result* find(const std::string& name) const
    {
        auto it = results_.find(name);
        return it == results_.end() ? nullptr : &it->second;
    }

    // Time of |baseline| over time of |ours| for the same work: above 1 means ours is faster.
    double speedRatio(const std::string& ours, const std::string& baseline) const
    {
        const Result* a = find(ours);
        const Result* b = find(baseline);
        if (!a || !b || a->ns_per_iteration <= 0)
            return kMissing;
        return b->ns_per_iteration / a->ns_per_iteration;
    }

private:
    // "function/args/real_time", without the repetition count.
    static std::string nameOf(const Run& run)
    {
        std::string name = run.run_name.function_name;
        for (const std::string* part : {&run.run_name.args, &run.run_name.time_type})
        {
            if (!part->empty())
                name += "/" + *part;
        }
        return name;
    }

    std::map<std::string, Result> results_;
};

// Prints one summary line "name: value (goal)"; a missing figure prints as "n/a".
inline void printFigure(const char* name, double value, const char* goal)
{
    if (value == kMissing)
        std::printf("%-58s n/a\n", name);
    else
        std::printf("%-58s %8.3f   %s\n", name, value, goal);
}

} // namespace bench

#endif // BENCH_MEDIA_BENCH_REPORT_H
