#include "host/shared/capture_pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

using std::chrono::milliseconds;

// The agent's loop around a pacer, in whole milliseconds: a capture takes the source's next
// picture as it begins, and finds nothing new a moment later, or sends what it took and hears the
// service's answer later. Pictures arrive at the given times; the source tells of them when
// |told|. It keeps the oldest picture not taken and the newest (a third overtakes the middle
// one), as the screen-cast stream does.
struct Loop
{
    static constexpr int kInterval = 40;
    static constexpr int kCaptureMs = 3;
    static constexpr int kAnswerMs = 9;

    std::vector<int> arrivals;
    bool told = true;
    // How late every capture begins after the time the pacer gave (a busy thread).
    int lateness = 0;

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
        std::vector<int> waiting; // the pictures not taken, oldest first
        for (int now = 0; now < end; ++now)
        {
            while (arrived < arrivals.size() && arrivals[arrived] <= now)
            {
                if (waiting.size() < 2)
                    waiting.push_back(arrivals[arrived]);
                else
                    waiting.back() = arrivals[arrived];
                ++arrived;
                if (!told)
                    continue;
                const std::optional<milliseconds> wait = pacer.pictureArrived(at(now));
                if (wait && state == State::kScheduled)
                    next = now + static_cast<int>(wait->count());
            }
            // A capture ends before the next may begin in the same millisecond.
            if (state == State::kCapturing && now >= step_end)
            {
                const milliseconds wait = took ? pacer.answered(at(now), milliseconds(kInterval))
                                               : pacer.nothingCaptured(at(now));
                next = now + static_cast<int>(wait.count());
                state = State::kScheduled;
            }
            if (state == State::kScheduled && now >= next + lateness)
            {
                pacer.captureBegun(at(now));
                result.begins.push_back(now);
                took = !waiting.empty();
                if (took)
                {
                    result.taken.push_back(waiting.front());
                    result.sent.push_back(now);
                    waiting.erase(waiting.begin());
                }
                state = State::kCapturing;
                step_end = now + (took ? kCaptureMs + kAnswerMs : kCaptureMs);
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

// Whether the captures that went to the service began at least the interval apart; with a
// |slack|, whether any n + 1 of them spread over at least n intervals less the slack.
std::string pacingBroken(const std::vector<int>& sent, int slack = 0)
{
    for (size_t i = 0; i < sent.size(); ++i)
    {
        for (size_t j = i + 1; j < sent.size(); ++j)
        {
            if (sent[j] - sent[i] < static_cast<int>(j - i) * Loop::kInterval - slack)
                return "captures at " + std::to_string(sent[i]) + " and " + std::to_string(sent[j]);
        }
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

// Pictures |gaps| apart (repeated) from each first arrival of the loop's first two intervals,
// |phase_step| apart: every one is taken, and the captures keep the pacing.
void expectEveryPictureTakenWithinThePacing(const std::vector<int>& gaps, int phase_step)
{
    constexpr int kEnd = 4000;
    for (int first = 1; first < 2 * Loop::kInterval; first += phase_step)
    {
        Loop loop;
        loop.arrivals = picturesAt(first, gaps, kEnd);
        const Loop::Run run = loop.run(kEnd + 200);
        EXPECT_EQ(run.taken, loop.arrivals)
            << "gaps " << gaps.front() << "/" << gaps.back() << " from " << first;
        EXPECT_EQ(pacingBroken(run.sent), "") << "gaps " << gaps.front() << " from " << first;
    }
}

TEST(CapturePacerTest, APictureThePacingAllowsIsNeverOvertaken)
{
    // A compositor that paints on a 60 Hz clock turns an editor's 40 ms into 33 and 50 ms; and
    // pictures whose gaps all reach the interval. At every phase against the loop's ticks.
    const std::vector<int> patterns[] = {{33, 50}, {50, 33}, {33, 50, 50}, {40}, {41, 67}};
    for (const std::vector<int>& gaps : patterns)
        expectEveryPictureTakenWithinThePacing(gaps, 1);
}

TEST(CapturePacerTest, TwoPicturesWithinOneIntervalAreBothSent)
{
    // A busy compositor bunches an editor's pictures: one late, the next on time. On average
    // they come no faster than the pacing allows.
    const std::vector<int> patterns[] = {{10, 70}, {5, 35, 80}, {25, 55}, {16, 50, 54}};
    for (const std::vector<int>& gaps : patterns)
        expectEveryPictureTakenWithinThePacing(gaps, 3);
}

TEST(CapturePacerTest, CapturesThatBeginLateDoNotFallBehind)
{
    constexpr int kEnd = 8000;
    const std::vector<int> patterns[] = {{33, 50}, {50, 33}, {33, 50, 33, 50, 34}, {40}};
    for (const std::vector<int>& gaps : patterns)
    {
        for (int lateness : {1, 3, 8})
        {
            Loop loop;
            loop.lateness = lateness;
            loop.arrivals = picturesAt(7, gaps, kEnd);
            const Loop::Run run = loop.run(kEnd + 200);
            EXPECT_EQ(run.taken, loop.arrivals)
                << "gaps " << gaps.front() << "/" << gaps.back() << " late " << lateness;
            // No more captures than the pacing allows over any stretch, give or take a quarter
            // of an interval.
            EXPECT_EQ(pacingBroken(run.sent, Loop::kInterval / 4), "")
                << "gaps " << gaps.front() << " late " << lateness;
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
