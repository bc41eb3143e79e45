// The one reporter of every benchmark: it collects the results of a run so that the benchmark can
// print its figures as ratios to the baseline measured in the same process.

#ifndef BENCH_BENCH_REPORT_H
#define BENCH_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// A figure that could not be computed.
constexpr double kMissing = -1e300;

// The median of |values| (the mean of the middle two for an even count); kMissing when empty.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return kMissing;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value below which |fraction| of |values| lie (nearest rank: 0.5 the median's upper or lower
// middle, 0.95 the p95); kMissing when empty.
inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return kMissing;
    std::sort(values.begin(), values.end());
    const double rank = fraction * static_cast<double>(values.size() - 1);
    return values[static_cast<size_t>(
        std::clamp(rank, 0.0, static_cast<double>(values.size() - 1)))];
}

// Figures of alternating runs by name (rates, latencies), one value a run.
using Samples = std::map<std::string, std::vector<double>>;

// Prints to the console as usual and remembers each benchmark's real time per iteration (in
// nanoseconds) and counters. With repetitions the fastest repetition's time counts (other
// processes on the machine only ever slow a run down) and each counter is the median over the
// repetitions (a ratio measured within one repetition is noisy, not biased).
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
            const std::string name = nameOf(run);
            Result& result = results_[name];
            times_[name].push_back(ns);
            if (result.ns_per_iteration <= 0 || ns < result.ns_per_iteration)
                result.ns_per_iteration = ns;
            for (const auto& [counter_name, counter] : run.counters)
            {
                std::vector<double>& samples = samples_[name][counter_name];
                samples.push_back(counter.value);
                result.counters[counter_name] = median(samples);
            }
        }
    }

    // Null when the benchmark did not run (filtered out or failed). |name| is
    // "function/args/real_time" without the parts the benchmark does not have.
    const Result* find(const std::string& name) const
    {
        auto it = results_.find(name);
        return it == results_.end() ? nullptr : &it->second;
    }

    // The fastest time per iteration of |name| in nanoseconds, or kMissing.
    double nanoseconds(const std::string& name) const
    {
        const Result* result = find(name);
        return result ? result->ns_per_iteration : kMissing;
    }

    // The median time per iteration of |name| in nanoseconds over every run (a benchmark
    // registered several times, to alternate with its baseline, runs once per registration),
    // or kMissing.
    double medianNanoseconds(const std::string& name) const
    {
        auto it = times_.find(name);
        return it == times_.end() ? kMissing : median(it->second);
    }

    // The median of |counter| over every run of |name|, or kMissing.
    double counter(const std::string& name, const std::string& counter) const
    {
        const Result* result = find(name);
        if (!result)
            return kMissing;
        auto it = result->counters.find(counter);
        return it == result->counters.end() ? kMissing : it->second;
    }

    // How many runs of |name| reported |counter|: a benchmark registered several times (to
    // alternate with its baseline) counts each registration.
    size_t runs(const std::string& name, const std::string& counter) const
    {
        auto it = samples_.find(name);
        if (it == samples_.end())
            return 0;
        auto samples = it->second.find(counter);
        return samples == it->second.end() ? 0 : samples->second.size();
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
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, std::map<std::string, std::vector<double>>> samples_;
};

// Prints one figure without a goal as "NAME: VALUE"; a missing figure prints as "n/a".
inline void printFigure(const std::string& name, double value)
{
    if (value == kMissing)
        std::printf("%s: n/a\n", name.c_str());
    else if (value >= 100 || value <= -100)
        std::printf("%s: %.0f\n", name.c_str(), value);
    else
        std::printf("%s: %.3g\n", name.c_str(), value);
}

// Prints one figure with its goal as "NAME: VALUE (goal >= G)" (|at_least|) or
// "NAME: VALUE (goal <= G)", the one form that scripts read; a missing figure prints as "n/a".
inline void printGoal(const std::string& name, double value, bool at_least, double goal)
{
    if (value == kMissing)
        std::printf("%s: n/a (goal %s %g)\n", name.c_str(), at_least ? ">=" : "<=", goal);
    else if (value >= 100 || value <= -100)
        std::printf("%s: %.0f (goal %s %g)\n", name.c_str(), value, at_least ? ">=" : "<=", goal);
    else
        std::printf("%s: %.3g (goal %s %g)\n", name.c_str(), value, at_least ? ">=" : "<=", goal);
}

// The runs of |numerator| and of |denominator|, or two nulls when either has none.
inline std::pair<const std::vector<double>*, const std::vector<double>*> runsOf(
    const Samples& samples, const std::string& numerator, const std::string& denominator)
{
    const auto n = samples.find(numerator);
    const auto d = samples.find(denominator);
    if (n == samples.end() || d == samples.end())
        return {nullptr, nullptr};
    return {&n->second, &d->second};
}

// The median of |numerator|'s runs over the median of |denominator|'s; kMissing when either has
// no runs or a median that is not positive.
inline double medianRatio(const Samples& samples, const std::string& numerator,
                          const std::string& denominator)
{
    const auto [n, d] = runsOf(samples, numerator, denominator);
    if (!n)
        return kMissing;
    const double top = median(*n);
    const double bottom = median(*d);
    return top > 0 && bottom > 0 ? top / bottom : kMissing;
}

// The median over the rounds of |numerator|'s run over |denominator|'s run of the same round
// (the two lists filled in step, one value each a round); kMissing without a round of positive
// figures. Where single runs swing more than the paths differ (the machine's load, a network
// round trip), a run is held only against the run beside it.
inline double medianPairedRatio(const Samples& samples, const std::string& numerator,
                                const std::string& denominator)
{
    const auto [n, d] = runsOf(samples, numerator, denominator);
    if (!n)
        return kMissing;
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(n->size(), d->size()); ++i)
    {
        if ((*n)[i] > 0 && (*d)[i] > 0)
            ratios.push_back((*n)[i] / (*d)[i]);
    }
    return ratios.empty() ? kMissing : median(ratios);
}

// Prints "NAME: R (goal >= G)" for R = medianRatio(samples, numerator, denominator).
inline void printRatio(const std::string& name, const Samples& samples,
                       const std::string& numerator, const std::string& denominator, double goal)
{
    printGoal(name, medianRatio(samples, numerator, denominator), true, goal);
}

// Prints "NAME: R - 1 (goal <= G)" for R = medianRatio(samples, slower, faster): what the path
// that does more work costs beyond the one that does less, as a share of it.
inline void printOverhead(const std::string& name, const Samples& samples,
                          const std::string& slower, const std::string& faster, double goal)
{
    const double ratio = medianRatio(samples, slower, faster);
    printGoal(name, ratio == kMissing ? kMissing : ratio - 1, false, goal);
}

// Runs |a| and |b| once each, |b| first when |b_first|, and adds each one's time to |a_time|
// and |b_time|. A side fails by returning false: then the other may not run and nothing is added.
template <typename A, typename B>
bool timeInTurn(bool b_first, A&& a, B&& b, std::chrono::steady_clock::duration* a_time,
                std::chrono::steady_clock::duration* b_time)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration a_spent{};
    Clock::duration b_spent{};
    for (int turn = 0; turn < 2; ++turn)
    {
        const bool a_now = (turn == 0) != b_first;
        const Clock::time_point start = Clock::now();
        if (!(a_now ? a() : b()))
            return false;
        (a_now ? a_spent : b_spent) += Clock::now() - start;
    }
    *a_time += a_spent;
    *b_time += b_spent;
    return true;
}

// Runs two paths once each, timed, and appends each one's seconds to |seconds| under its name.
// The order turns on every call (by how many rounds |first_name| holds), so that neither path
// always meets the other's leftovers (a warm cache, a peer still draining, a core just woken)
// and a change in the machine's load touches both alike. A path fails by returning false: then
// the other may not run and the round records nothing.
inline bool timeAlternately(Samples* seconds, const std::string& first_name,
                            const std::function<bool()>& first, const std::string& second_name,
                            const std::function<bool()>& second)
{
    std::chrono::steady_clock::duration first_time{};
    std::chrono::steady_clock::duration second_time{};
    if (!timeInTurn((*seconds)[first_name].size() % 2 == 1, first, second, &first_time,
                    &second_time))
        return false;
    (*seconds)[first_name].push_back(std::chrono::duration<double>(first_time).count());
    (*seconds)[second_name].push_back(std::chrono::duration<double>(second_time).count());
    return true;
}

} // namespace bench

#endif // BENCH_BENCH_REPORT_H
