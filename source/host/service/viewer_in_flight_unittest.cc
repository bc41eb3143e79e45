#include "host/service/viewer_in_flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <utility>
#include <vector>

namespace host {
namespace {

constexpr int64_t kInFlightInterval = 40'000; // microseconds
constexpr int64_t kSecond = 1'000'000;

// A host that captures every interval and sends a frame to one viewer while ViewerInFlight has
// room (a frame not sent is merged into the next), over a link of |rate| bytes per second and
// |delay_us| each way with an unbounded buffer before it (a relay that takes all), to a viewer
// that reports what it has decoded at most every kReportIntervalUs (the last packet too), and
// when |announces| says so at the start. A lossy link loses each of its segments with |loss|;
// TCP sends a lost one again a round trip and a timer later, and what came after it waits for it
// at the viewer. A viewer paused (stopped, or its link down) reads and reports nothing until the
// pause ends, then takes what waited for it at once.
struct Link
{
    double rate;
    int64_t delay_us = 10'000;
    double loss = 0;
    // The frame's size until |busy_from_us|, and from then on; a frame's size varies by up to
    // |spread| either way, as an editor's do; the first frame (the whole screen) may be larger.
    size_t frame_bytes;
    size_t busy_frame_bytes = 0;
    int64_t busy_from_us = INT64_MAX;
    size_t spread = 0;
    size_t first_frame_bytes = 0;
    // The viewer does not report at all.
    bool silent = false;
    int64_t pause_from_us = INT64_MAX;
    int64_t pause_until_us = INT64_MAX;
    int64_t duration_us = 60 * kSecond;
    // The viewer says before the first frame that it will report.
    bool announces = false;
    unsigned seed = 1;
    // A loaded viewer: each packet takes up to this much longer to be decoded, at random, after
    // the one before it; and the viewer stalls (reads nothing) |stall_us| of every
    // |stall_every_us|.
    int64_t jitter_us = 0;
    int64_t stall_every_us = 0;
    int64_t stall_us = 0;
};

struct Played
{
    // How old each picture was when the viewer decoded it, in seconds, by the second it came.
    std::vector<std::vector<double>> ages_by_second;
    int frames_captured = 0;
    int frames_sent = 0;
    std::vector<int> sent_by_second;
    // The pictures decoded from the pause's end on: their capture times, and when they came.
    std::vector<std::pair<int64_t, int64_t>> after_pause;
};

Played play(const Link& link)
{
    struct OnTheWay
    {
        int64_t captured;
        double bytes_left;
    };
    struct Timed
    {
        int64_t at;
        int64_t captured;
    };
    // TCP's segment, and the time it takes to send a lost one again beyond the round trip.
    constexpr double kSegment = 1448;
    constexpr int64_t kRetransmitTimerUs = 200'000;

    std::mt19937 random(link.seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    // When what is sent at |now| reaches the other end, its segments lost and sent again.
    const auto crossing = [&](int64_t now) {
        int64_t at = now + link.delay_us;
        while (link.loss > 0 && uniform(random) < link.loss)
            at += 2 * link.delay_us + kRetransmitTimerUs;
        return at;
    };

    ViewerInFlight in_flight(kInFlightInterval);
    if (link.announces)
        in_flight.onWillReport();
    Played played;
    played.ages_by_second.resize(static_cast<size_t>(link.duration_us / kSecond) + 1);
    played.sent_by_second.resize(played.ages_by_second.size());
    std::deque<OnTheWay> link_buffer;
    // In order: nothing reaches the viewer before what was sent ahead of it.
    std::deque<Timed> arrivals;
    int64_t last_arrival = 0;
    double segment_bytes = 0;
    std::deque<Timed> reports;
    int64_t last_report_arrival = 0;
    int64_t decoded = 0;
    int64_t reported = 0;
    int64_t last_report = -kSecond;
    constexpr int64_t kStep = 1'000;

    for (int64_t now = 0; now < link.duration_us; now += kStep)
    {
        // The first capture comes an interval in: a picture of time 0 is one no report can name.
        if (now > 0 && now % kInFlightInterval == 0)
        {
            ++played.frames_captured;
            size_t bytes = now >= link.busy_from_us ? link.busy_frame_bytes : link.frame_bytes;
            if (link.spread > 0)
            {
                bytes = bytes - link.spread +
                        static_cast<size_t>(uniform(random) * 2 * static_cast<double>(link.spread));
            }
            if (played.frames_captured == 1 && link.first_frame_bytes > 0)
                bytes = link.first_frame_bytes;
            if (in_flight.hasRoom(bytes, now))
            {
                ++played.frames_sent;
                ++played.sent_by_second[static_cast<size_t>(now / kSecond)];
                in_flight.onPacketQueued(now, bytes, now);
                link_buffer.push_back({now, static_cast<double>(bytes)});
            }
        }

        double carried = link.rate * kStep / kSecond;
        while (carried > 0 && !link_buffer.empty())
        {
            const double taken = std::min(carried, link_buffer.front().bytes_left);
            link_buffer.front().bytes_left -= taken;
            carried -= taken;
            segment_bytes += taken;
            while (segment_bytes >= kSegment)
            {
                segment_bytes -= kSegment;
                last_arrival = std::max(last_arrival, crossing(now));
            }
            if (link_buffer.front().bytes_left <= 0)
            {
                segment_bytes = 0;
                last_arrival = std::max(last_arrival, crossing(now));
                if (link.jitter_us > 0)
                {
                    last_arrival +=
                        static_cast<int64_t>(uniform(random) * static_cast<double>(link.jitter_us));
                }
                arrivals.push_back({last_arrival, link_buffer.front().captured});
                link_buffer.pop_front();
            }
        }

        const bool paused = (now >= link.pause_from_us && now < link.pause_until_us) ||
                            (link.stall_every_us > 0 && now % link.stall_every_us < link.stall_us);
        while (!paused && !arrivals.empty() && arrivals.front().at <= now)
        {
            decoded = arrivals.front().captured;
            played.ages_by_second[static_cast<size_t>(now / kSecond)].push_back(
                static_cast<double>(now - decoded) / kSecond);
            if (now >= link.pause_until_us)
                played.after_pause.emplace_back(decoded, now);
            arrivals.pop_front();
        }
        if (!link.silent && !paused && decoded != reported &&
            now - last_report >= ViewerInFlight::kReportIntervalUs)
        {
            last_report_arrival = std::max(last_report_arrival, crossing(now));
            reports.push_back({last_report_arrival, decoded});
            reported = decoded;
            last_report = now;
        }
        while (!reports.empty() && reports.front().at <= now)
        {
            in_flight.onReceived(reports.front().captured, now);
            reports.pop_front();
        }
    }
    return played;
}

// The ages of the pictures decoded in seconds [from, to).
std::vector<double> agesBetween(const Played& played, int from, int to)
{
    std::vector<double> ages;
    for (int s = from; s < to && s < static_cast<int>(played.ages_by_second.size()); ++s)
        ages.insert(ages.end(), played.ages_by_second[s].begin(), played.ages_by_second[s].end());
    return ages;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 1e9;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

// A viewer on a slow link behind a deep buffer sees pictures of a bounded age that does not grow
// as the session goes on; without its reports the age grows with every second.
TEST(ViewerInFlightTest, ASlowViewerThatReportsStaysCurrentBehindADeepBuffer)
{
    struct Case
    {
        const char* name;
        double rate;
        size_t frame_bytes;
        double p50_goal_s;
        double p95_goal_s;
        // What the host sent before the viewer's first report (it may be one that never
        // reports) drains first: the frames of the time the first one took on the link. A
        // viewer that said it would report gets one frame at a time until then, and nothing
        // drains.
        int steady_from_s;
        bool announces = false;
    };
    const Case cases[] = {
        // An editor's frame in zstd is some 11 KB; a full screen's some 66 KB.
        {"100 KB/s, editor", 100'000, 11'000, 1.0, 2.0, 10},
        {"100 KB/s, full screen", 100'000, 66'000, 1.5, 2.0, 25},
        {"30 KB/s, editor", 30'000, 11'000, 2.0, 3.0, 10},
        {"100 KB/s, editor, announced", 100'000, 11'000, 1.0, 2.0, 0, true},
        {"100 KB/s, full screen, announced", 100'000, 66'000, 1.5, 2.0, 0, true},
        {"30 KB/s, editor, announced", 30'000, 11'000, 2.0, 3.0, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Played played =
            play({.rate = c.rate, .frame_bytes = c.frame_bytes, .announces = c.announces});
        const std::vector<double> steady = agesBetween(played, c.steady_from_s, 60);
        ASSERT_GT(steady.size(), 20u);
        EXPECT_LE(percentile(steady, 0.5), c.p50_goal_s);
        EXPECT_LE(percentile(steady, 0.95), c.p95_goal_s);
        // No growth: the last ten seconds are no older than the ten after the start.
        EXPECT_LE(
            percentile(agesBetween(played, 50, 60), 0.5),
            percentile(agesBetween(played, c.steady_from_s, c.steady_from_s + 10), 0.5) + 0.1);
        // The link carries far less than the screen changes: most frames wait, merged.
        EXPECT_LT(played.frames_sent * 2, played.frames_captured);

        Link silent{.rate = c.rate, .frame_bytes = c.frame_bytes, .silent = true};
        const Played unpaced = play(silent);
        EXPECT_EQ(unpaced.frames_sent, unpaced.frames_captured);
        EXPECT_GT(percentile(agesBetween(unpaced, 50, 60), 0.5), 10.0);
    }
}

// A fast viewer is never held back: its rate measured on a quiet screen is far below what a busy
// one sends, yet its reports come on time; one that said it would report gets every frame from the
// start, as its reports come before the next frame.
TEST(ViewerInFlightTest, AFastViewerGetsEveryFrameWhenTheScreenTurnsBusy)
{
    for (bool announces : {false, true})
    {
        SCOPED_TRACE(announces ? "said it would report" : "did not say");
        const Played played = play({.rate = 10e6,
                                    .delay_us = 30'000,
                                    .frame_bytes = 2'000,
                                    .busy_frame_bytes = 200'000,
                                    .busy_from_us = 10 * kSecond,
                                    .duration_us = 20 * kSecond,
                                    .announces = announces});
        EXPECT_EQ(played.frames_sent, played.frames_captured);
        EXPECT_LT(percentile(agesBetween(played, 10, 20), 0.95), 0.1);
    }
}

// A viewer that said it would report and never does is served as one that never reported, after
// a while: it is not frozen for its silence.
TEST(ViewerInFlightTest, AViewerThatNeverReportsIsNotHeldForEver)
{
    const Played unreported = play({.rate = 100'000,
                                    .frame_bytes = 11'000,
                                    .silent = true,
                                    .duration_us = 10 * kSecond,
                                    .announces = true});
    EXPECT_LE(unreported.sent_by_second[0] * 11'000, ViewerInFlight::kInitialWindowBytes + 11'000);
    const int unreported_from = static_cast<int>(ViewerInFlight::kSilentAfterUs / kSecond);
    for (int s = unreported_from + 1; s < 10; ++s)
        EXPECT_EQ(unreported.sent_by_second[s], kSecond / kInFlightInterval) << s;
}

// A viewer that has reported and then pauses for 30 s (stopped, or its link down) is held to what
// was on its way when it stopped and a probe now and then: frames stop going within moments, not
// some seconds later as for one that no longer reports, and when it reads again it finds those few
// frames and the probes, then the present, never the half minute between. A fast link, a slow one
// and a far one.
TEST(ViewerInFlightTest, AViewerBackFromAPauseGetsThePresentNotTheBacklog)
{
    struct Case
    {
        const char* name;
        double rate;
        int64_t delay_us;
    };
    const Case cases[] = {
        {"fast link", 10e6, 2'000},
        {"100 KB/s", 100'000, 10'000},
        {"far link", 2e6, 200'000},
    };
    constexpr int64_t kPauseFrom = 10 * kSecond;
    constexpr int64_t kPauseUntil = 40 * kSecond;
    // Held within three seconds of the pause's start (a far link's word may take a round trip and
    // its longest stall).
    constexpr int64_t kHeldFrom = kPauseFrom + 3 * kSecond;
    constexpr int kProbesAtMost =
        static_cast<int>((kPauseUntil - kHeldFrom) / ViewerInFlight::kProbeIntervalUs) + 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Played played = play({.rate = c.rate,
                                    .delay_us = c.delay_us,
                                    .frame_bytes = 11'000,
                                    .spread = 6'000,
                                    .pause_from_us = kPauseFrom,
                                    .pause_until_us = kPauseUntil,
                                    .duration_us = 45 * kSecond,
                                    .announces = true});
        int probes = 0;
        for (int s = static_cast<int>(kHeldFrom / kSecond);
             s < static_cast<int>(kPauseUntil / kSecond); ++s)
        {
            EXPECT_LE(played.sent_by_second[s], 1) << s;
            probes += played.sent_by_second[s];
        }
        // Probes go (a viewer whose word never comes is not held for ever), no more often than
        // that.
        EXPECT_GE(probes, kProbesAtMost - 2);
        EXPECT_LE(probes, kProbesAtMost);
        // After the pause: what was on the way and the probes, then the first picture sent after
        // it, fresh, and nothing older after that.
        ASSERT_FALSE(played.after_pause.empty());
        size_t stale = 0;
        while (stale < played.after_pause.size() && played.after_pause[stale].first < kPauseUntil)
            ++stale;
        ASSERT_LT(stale, played.after_pause.size()) << "no picture after the pause";
        EXPECT_LE(stale, static_cast<size_t>(3 * kSecond / kInFlightInterval + kProbesAtMost))
            << "pictures from the pause";
        const auto [captured, decoded] = played.after_pause[stale];
        EXPECT_LE(decoded - captured, kSecond) << "the first fresh picture is old";
        for (size_t i = stale + 1; i < played.after_pause.size(); ++i)
            EXPECT_GE(played.after_pause[i].first, captured) << i;
    }
}

// On a far link (200 ms each way) that loses 5 % of its packets, bandwidth not the limit, a viewer
// that reports gets about as many pictures as one that does not, and no older ones: its words come
// late, a second and more while a lost packet is sent again, but the link carries all that is sent.
// Without loss, every picture.
TEST(ViewerInFlightTest, AFarLossyLinkIsNotStarved)
{
    for (double loss : {0.0, 0.05})
    {
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u})
        {
            // Some viewers' first word comes late (its first packets lost, its computer busy):
            // its first rate is then far below what the link carries, and one frame went per
            // round trip for good (a twentieth of the pictures). From there a lossy link's
            // prompt words, which let more go, are rarer: some seeds take 15 s to leave it.
            const bool first_word_late = seed > 3;
            const int64_t first_word_late_us = first_word_late ? 1'400'000 : 0;
            const double shown_goal = loss == 0 ? 0.98 : first_word_late ? 0.75 : 0.9;
            SCOPED_TRACE(testing::Message() << "loss " << loss << ", seed " << seed);
            Link link{.rate = 2e6,
                      .delay_us = 200'000,
                      .loss = loss,
                      .frame_bytes = 11'000,
                      .spread = 6'000,
                      .pause_from_us = 0,
                      .pause_until_us = first_word_late_us,
                      .duration_us = 40 * kSecond,
                      .announces = true,
                      .seed = seed};
            const Played reporting = play(link);
            link.silent = true;
            link.announces = false;
            const Played silent = play(link);
            // From the tenth second: the first seconds find the link's reach.
            const std::vector<double> reporting_ages = agesBetween(reporting, 10, 40);
            const std::vector<double> silent_ages = agesBetween(silent, 10, 40);
            EXPECT_GE(static_cast<double>(reporting_ages.size()),
                      shown_goal * static_cast<double>(silent_ages.size()));
            EXPECT_LE(percentile(reporting_ages, 0.5), percentile(silent_ages, 0.5) + 0.05);
        }
    }
}

// A slow link that also loses packets stays current: a word held up by the link's queue, then
// words close together as it drained, looked like a loss's stall and burst, and the reach taken
// from them let more wait in the queue for ten seconds, also once the link showed itself the
// limit. Pooled over the losses of several runs.
TEST(ViewerInFlightTest, ASlowLossyLinkStaysCurrent)
{
    struct Case
    {
        const char* name;
        double rate;
        double p50_goal_s;
        double p95_goal_s;
    };
    const Case cases[] = {
        // A lost packet holds what follows it for a round trip and a timer or more: some
        // pictures wait that long.
        {"30 KB/s", 30'000, 1.0, 5.0},
        {"100 KB/s", 100'000, 1.0, 4.5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<double> ages;
        for (unsigned seed = 1; seed <= 8; ++seed)
        {
            const Played played = play({.rate = c.rate,
                                        .delay_us = 50'000,
                                        .loss = 0.05,
                                        .frame_bytes = 11'000,
                                        .spread = 6'000,
                                        .first_frame_bytes = 100'000,
                                        .announces = true,
                                        .seed = seed});
            const std::vector<double> run = agesBetween(played, 5, 60);
            ages.insert(ages.end(), run.begin(), run.end());
        }
        ASSERT_GT(ages.size(), 500u);
        EXPECT_LE(percentile(ages, 0.5), c.p50_goal_s);
        EXPECT_LE(percentile(ages, 0.95), c.p95_goal_s);
    }
}

// A viewer on a slow link behind a deep buffer sees the present from its first seconds: the first
// frame is the whole screen, seconds on the link, and what went on the way before its first
// report, or a rate seen while the link was not yet full, does not make the next seconds' pictures
// older than the link's later ones.
TEST(ViewerInFlightTest, ASlowLinksFirstSecondsStayCurrent)
{
    for (unsigned seed : {1u, 2u, 3u})
    {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const Played played = play({.rate = 30'000,
                                    .frame_bytes = 11'000,
                                    .spread = 6'000,
                                    .first_frame_bytes = 100'000,
                                    .announces = true,
                                    .seed = seed});
        // From the second after the first picture: the whole screen took 3.3 s.
        const std::vector<double> ages = agesBetween(played, 4, 60);
        ASSERT_GT(ages.size(), 60u);
        EXPECT_LE(percentile(ages, 0.5), 1.0);
        EXPECT_LE(percentile(ages, 0.95), 2.0);
        EXPECT_LE(percentile(agesBetween(played, 4, 14), 0.95), 2.0);
    }
}

// A fast viewer whose rate was taken low (its first report came late, its computer busy) gets
// every frame again within a second or so, even while some of its words keep coming late (a
// loaded computer's stalls): the rate is measured from what was sent, so one frame per report
// would otherwise show no more than that. The viewer beside it that does not report gets them all.
TEST(ViewerInFlightTest, AFastViewerTakenSlowCatchesUp)
{
    struct Case
    {
        const char* name;
        // The viewer stalls this long every |stall_every_us|.
        int64_t stall_every_us;
        int64_t stall_us;
        // Added at random to each packet's way to the viewer.
        int64_t jitter_us;
    };
    const Case cases[] = {
        {"late first word", 0, 0, 0},
        {"stalls every second", kSecond, 300'000, 0},
        {"stalls every second, jitter", kSecond, 300'000, 70'000},
        {"short stalls", 700'000, 150'000, 40'000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Link link{.rate = 10e6,
                  .delay_us = 5'000,
                  .frame_bytes = 11'000,
                  .spread = 6'000,
                  // The first report comes a second late.
                  .pause_from_us = 0,
                  .pause_until_us = kSecond,
                  .duration_us = 10 * kSecond,
                  .announces = true,
                  .jitter_us = c.jitter_us,
                  .stall_every_us = c.stall_every_us,
                  .stall_us = c.stall_us};
        const Played reporting = play(link);
        // From the second after the first report on, nearly every frame goes.
        for (int s = 2; s < 10; ++s)
            EXPECT_GE(reporting.sent_by_second[s], 22) << s;
        link.silent = true;
        link.announces = false;
        const Played silent = play(link);
        EXPECT_GE(static_cast<double>(agesBetween(reporting, 2, 10).size()),
                  0.95 * static_cast<double>(agesBetween(silent, 2, 10).size()));
    }
}

// A report of a time the host never sent, or of one already reported, tells nothing.
TEST(ViewerInFlightTest, OldOrUnknownReportsTellNothing)
{
    ViewerInFlight in_flight(kInFlightInterval);
    EXPECT_FALSE(in_flight.onReceived(100, 0));
    in_flight.onPacketQueued(100, 1'000, 0);
    in_flight.onPacketQueued(140, 2'000, 40);
    EXPECT_FALSE(in_flight.onReceived(99, 50));
    EXPECT_EQ(in_flight.bytesInFlight(), 3'000u);
    EXPECT_TRUE(in_flight.onReceived(120, 60));
    EXPECT_EQ(in_flight.bytesInFlight(), 2'000u);
    EXPECT_FALSE(in_flight.onReceived(120, 70));
    EXPECT_TRUE(in_flight.onReceived(1'000, 80));
    EXPECT_EQ(in_flight.bytesInFlight(), 0u);

    // Pictures no report can name (no capture time, as the placeholder's; a time before the
    // last, as a new agent's) are not waited for, nor is what went before them.
    in_flight.onPacketQueued(2'000, 1'000, 90);
    in_flight.onPacketQueued(0, 5'000, 100);
    EXPECT_EQ(in_flight.bytesInFlight(), 0u);
    in_flight.onPacketQueued(3'000, 1'000, 110);
    in_flight.onPacketQueued(500, 2'000, 120);
    EXPECT_EQ(in_flight.bytesInFlight(), 0u);
    in_flight.onPacketQueued(600, 3'000, 130);
    EXPECT_EQ(in_flight.bytesInFlight(), 3'000u);
    EXPECT_TRUE(in_flight.onReceived(600, 140));
    EXPECT_EQ(in_flight.bytesInFlight(), 0u);
}

} // namespace
} // namespace host
