#include "host/service/viewer_pace.h"

#include <gtest/gtest.h>

namespace host {
namespace {

constexpr int64_t kPaceInterval = 40'000; // microseconds

// Feeds |frames| samples one interval apart in which the viewer drains |rate| bytes per second
// and |queued| bytes wait at each sample.
void drain(ViewerPace* pace, int64_t* now, uint64_t* sent, double rate, size_t queued, int frames)
{
    for (int i = 0; i < frames; ++i)
    {
        *now += kPaceInterval;
        *sent += static_cast<uint64_t>(rate * kPaceInterval / 1e6);
        pace->sample(*now, *sent, queued);
    }
}

TEST(ViewerPaceTest, BoundsFollowTheViewersDrainWhileSomethingWaits)
{
    struct Case
    {
        const char* name;
        double rate;
        size_t last_frame;
        size_t hold_back_above;
        size_t catch_up_at;
    };
    const Case cases[] = {
        // Two intervals of 100 KB/s are 8 KB: the last frame, larger, is the floor.
        {"100 KB/s, 12 KB frames", 100'000, 12'000, 12'000, 4'000},
        {"100 KB/s, small frames", 100'000, 1'000, 8'000, 4'000},
        {"30 KB/s", 30'000, 500, 2'400, 1'200},
        // A fast link is held at the fixed bounds: the host's memory per viewer stays bounded.
        {"100 MB/s", 100e6, 50'000, ViewerPace::kMaxQueuedFrameBytes,
         ViewerPace::kCatchUpQueuedBytes},
        {"a frame above the bound", 100'000, 4'000'000, ViewerPace::kMaxQueuedFrameBytes, 4'000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ViewerPace pace(kPaceInterval);
        int64_t now = 0;
        uint64_t sent = 0;
        drain(&pace, &now, &sent, c.rate, 100'000, 20);
        EXPECT_NEAR(pace.drainRate(), c.rate, c.rate * 0.01);
        EXPECT_NEAR(static_cast<double>(pace.holdBackAbove(c.last_frame)),
                    static_cast<double>(c.hold_back_above), 2.0);
        EXPECT_NEAR(static_cast<double>(pace.catchUpAt()), static_cast<double>(c.catch_up_at), 2.0);
    }
}

TEST(ViewerPaceTest, OnlyIntervalsWithABacklogMeasureTheLink)
{
    ViewerPace pace(kPaceInterval);
    int64_t now = 0;
    uint64_t sent = 0;

    // A viewer that always took everything: its link was never the limit.
    drain(&pace, &now, &sent, 20'000, 0, 50);
    EXPECT_EQ(pace.drainRate(), 0);
    EXPECT_EQ(pace.holdBackAbove(1'000), ViewerPace::kMaxQueuedFrameBytes);
    EXPECT_EQ(pace.catchUpAt(), ViewerPace::kCatchUpQueuedBytes);

    // Backlogged at 200 KB/s, then the queue empties at a slower send rate: the slow intervals
    // say nothing of the link and leave the rate as it was.
    drain(&pace, &now, &sent, 200'000, 50'000, 30);
    EXPECT_NEAR(pace.drainRate(), 200'000, 2'000);
    drain(&pace, &now, &sent, 5'000, 0, 30);
    EXPECT_NEAR(pace.drainRate(), 200'000, 2'000);

    // The link slows: followed within a second of frames.
    drain(&pace, &now, &sent, 50'000, 50'000, 25);
    EXPECT_NEAR(pace.drainRate(), 50'000, 2'000);

    // Large messages are counted only once written whole, here every third interval: the
    // intervals in which none completed are not taken for a stopped link.
    for (int i = 0; i < 30; ++i)
    {
        now += kPaceInterval;
        if (i % 3 == 2)
            sent += static_cast<uint64_t>(3 * 50'000.0 * kPaceInterval / 1e6);
        pace.sample(now, sent, 50'000);
    }
    EXPECT_NEAR(pace.drainRate(), 50'000, 2'000);
}

} // namespace
} // namespace host
