#include "host/shared/capture_pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

using std::chrono::milliseconds;

// The agent's loop around a pacer, in whole milliseconds: a capture takes the newest picture
// not taken yet as it begins, and finds nothing new a moment later, or sends what it took and
// hears the service's answer later. Pictures arrive at the given times; the source tells of
// them when |told|.
struct Loop
{
    static constexpr int kInterval = 40;
    static constexpr int kCaptureMs = 3;
    static constexpr int kAnswerMs = 9;

    std::vector<int> arrivals;
    bool told = true;

    // What the loop did until |end|.
    struct Run
    {
        std::vector<int> taken;  // the arrival of each picture a capture took
        std::vector<int> sent;   // when each capture that went to the service began
        std::vector<int> begins; // when every capture began
    };

    Run run(int end) const
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point zero{};
        auto at = [&](int ms) { return zero + milliseconds(ms); };

        CapturePacer pacer{milliseconds(kInterval)};
        Run result;
        enum class State
        {
            kScheduled,
            kCapturing,
            kWaiting
        } state = State::kScheduled;
        int next = 0;
        int step_end = 0;
        bool took = false;
        size_t arrived = 0;
        size_t newest_taken = 0; // pictures [0, newest_taken) are taken or overtaken
        for (int now = 0; now < end; ++now)
        {
            while (arrived < arrivals.size() && arrivals[arrived] <= now)
            {
                ++arrived;
                if (!told)
                    continue;
                const std::optional<milliseconds> wait = pacer.pictureArrived(at(now));
                if (wait && state == State::kScheduled)
                    next = now + static_cast<int>(wait->count());
            }
            if (state == State::kScheduled && now >= next)
            {
                pacer.captureBegun(at(now));
                result.begins.push_back(now);
                took = arrived > newest_taken;
                if (took)
                {
                    result.taken.push_back(arrivals[arrived - 1]);
                    result.sent.push_back(now);
                    newest_taken = arrived;
                }
                state = State::kCapturing;
                step_end = now + (took ? kCaptureMs + kAnswerMs : kCaptureMs);
            }
            else if (state == State::kCapturing && now >= step_end)
            {
                const milliseconds wait = took ? pacer.answered(at(now), milliseconds(kInterval))
                                               : pacer.nothingCaptured(at(now));
                next = now + static_cast<int>(wait.count());
                state = State::kScheduled;
            }
        }
        return result;
    }
};

// Pictures from |first| on, |gaps| apart in turn, until |end|.
std::vector<int> picturesAt(int first, const std::vector<int>& gaps, int end)
{
    std::vector<int> times;
    for (int t = first, i = 0; t < end; t += gaps[i++ % gaps.size()])
        times.push_back(t);
    return times;
}

// Whether the captures that went to the service began at least the interval apart.
std::string pacingBroken(const std::vector<int>& sent)
{
    for (size_t i = 1; i < sent.size(); ++i)
    {
        if (sent[i] - sent[i - 1] < Loop::kInterval)
            return "captures at " + std::to_string(sent[i - 1]) + " and " + std::to_string(sent[i]);
    }
    return std::string();
}

TEST(CapturePacingTest, WaitsForTheRestOfTheInterval)
{
    const struct
    {
        int interval, elapsed, delay;
    } cases[] = {
        {40, 15, 25}, {40, 60, 0}, {40, 40, 0},    {40, 0, 40}, {40, -5, 40}, // the clock went back
        {0, 0, 0},    {0, 100, 0}, {1000, 999, 1},
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ(nextCaptureDelay(milliseconds(c.interval), milliseconds(c.elapsed)),
                  milliseconds(c.delay))
            << c.interval << " after " << c.elapsed;
    }
}

TEST(CapturePacerTest, APictureThePacingAllowsIsNeverOvertaken)
{
    constexpr int kEnd = 4000;
    // A compositor that paints on a 60 Hz clock turns an editor's 40 ms into 33 and 50 ms; and
    // pictures whose gaps all reach the interval. At every phase against the loop's ticks.
    const std::vector<int> patterns[] = {{33, 50}, {50, 33}, {33, 50, 50}, {40}, {41, 67}};
    for (const std::vector<int>& gaps : patterns)
    {
        for (int first = 1; first < 2 * Loop::kInterval; ++first)
        {
            Loop loop;
            loop.arrivals = picturesAt(first, gaps, kEnd);
            const Loop::Run run = loop.run(kEnd + 200);
            EXPECT_EQ(run.taken, loop.arrivals)
                << "gaps " << gaps.front() << "/" << gaps.back() << " from " << first;
            EXPECT_EQ(pacingBroken(run.sent), "") << "gaps " << gaps.front() << " from " << first;
        }
    }
}

TEST(CapturePacerTest, PicturesFasterThanThePacingKeepThePacing)
{
    constexpr int kEnd = 4000;
    const std::vector<int> patterns[] = {{16, 17}, {33}, {20}, {1}};
    for (const std::vector<int>& gaps : patterns)
    {
        Loop loop;
        loop.arrivals = picturesAt(5, gaps, kEnd);
        const Loop::Run run = loop.run(kEnd);
        EXPECT_EQ(pacingBroken(run.sent), "") << "gaps " << gaps.front();
        // Every interval has its capture: the pacing, not the pictures, sets the rate.
        EXPECT_GE(run.sent.size(), static_cast<size_t>(kEnd / Loop::kInterval - 2))
            << "gaps " << gaps.front();
    }
}

TEST(CapturePacerTest, ASourceThatTellsNothingIsLookedAtOnTheTick)
{
    // Pictures read when asked (X): the loop keeps its ticks, the interval from each capture's
    // start, whatever the desktop does.
    Loop loop;
    loop.told = false;
    loop.arrivals = picturesAt(7, {33, 50}, 2000);
    const Loop::Run run = loop.run(2000);
    ASSERT_GT(run.begins.size(), 2u);
    for (size_t i = 1; i < run.begins.size(); ++i)
        EXPECT_EQ(run.begins[i] - run.begins[i - 1], Loop::kInterval) << "capture " << i;

    // Told of nothing, nor of pictures, the same loop never captures between ticks either.
    Loop still;
    const Loop::Run idle = still.run(2000);
    EXPECT_EQ(idle.begins.size(), static_cast<size_t>(2000 / Loop::kInterval));
    EXPECT_TRUE(idle.sent.empty());
}

TEST(CapturePacerTest, AnAnswerSetsTheIntervalAndZeroCapturesAtOnce)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point zero{};
    CapturePacer pacer(milliseconds(40));
    pacer.captureBegun(zero);
    EXPECT_EQ(pacer.answered(zero + milliseconds(10), milliseconds(100)), milliseconds(90));
    EXPECT_EQ(pacer.interval(), milliseconds(100));
    pacer.captureBegun(zero + milliseconds(100));
    EXPECT_EQ(pacer.answered(zero + milliseconds(110), milliseconds(0)), milliseconds(0));
    EXPECT_EQ(pacer.interval(), milliseconds(100));
    pacer.setInterval(milliseconds(0));
    EXPECT_EQ(pacer.interval(), milliseconds(100));

    // A picture during a capture that then finds nothing: the next capture as soon as the
    // pacing allows, 100 ms after the last one sent (at 100).
    pacer.captureBegun(zero + milliseconds(150));
    EXPECT_EQ(pacer.pictureArrived(zero + milliseconds(151)), std::nullopt);
    EXPECT_EQ(pacer.nothingCaptured(zero + milliseconds(153)), milliseconds(47));
}

} // namespace
} // namespace host
