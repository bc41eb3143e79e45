#ifndef HOST_VIEWER_IN_FLIGHT_H
#define HOST_VIEWER_IN_FLIGHT_H

#include <cstddef>
#include <cstdint>
#include <deque>

namespace host {

// What is on its way to one viewer, by the viewer's own word. A viewer that reports the last
// video packet it has decoded (the "video_received" extension: the packet's capture time) tells
// the host what the relay and the sockets along the way hold for it, which the host's own queue
// cannot show: a relay takes what the host writes as fast as the host writes it. From the
// reports come the bytes the viewer takes per second, the link's own delay and how late its word
// may come without anything waiting on the way; a frame goes to the viewer only while what it
// has not yet reported is within what its link carries in that time and a target time, so a slow
// viewer sees the present however deep the buffers on the way are.
//
// Three times come from the reports. The link's delay is the least time to the word of a packet
// that had nothing unreported ahead of it, less the packet's own time on the link: bytes ahead
// of a packet may be on their way rather than waiting, so they say nothing of what it waited.
// The reach is the longest time the word of a packet took where a report then covered a burst
// (more than the link carries in the time since the report before, or a backlog cleared at
// once): those bytes had arrived and waited for a lost one (a lossy link), not for the link, so
// what is on the way may cover that time without making the pictures older. The rate is the
// best of the window, except when the word of what is on the way is late and the link carried
// less than what was sent: then it is what the link took over the last seconds, and neither a
// faster past nor the stalls of the window count any longer.
//
// A viewer that has neither reported yet nor said it will is never held back here (the host's
// queue alone paces it). A viewer that has said it will report (a report of no packet) has at
// most kInitialWindowBytes on its way until its first report, whose packets give a first rate;
// if that report is long in coming, it is served as one that does not report. A viewer that has
// reported and then goes quiet (paused, or its link down) is held to what is already on its way
// and a probe every kProbeIntervalUs until its word comes again: the frame that then goes brings
// the present, not a backlog. While its last word came as soon as any has, a viewer may have twice
// what that report covered on its way, so a rate taken low (it is measured from what was sent)
// grows with each report instead of holding a link that carries more to one frame per report.
// Reports that have come on time for a while never hold a frame back however many bytes are on the
// way: a fast link whose rate was measured while the screen was quiet is not starved when the
// screen gets busy.
//
// A plain value fed on the session's thread; times are base::steadyMicroseconds().
class ViewerInFlight
{
public:
    // A viewer reports at most this often; its word of a packet may therefore come this late.
    static constexpr int64_t kReportIntervalUs = 200'000;
    // What may be on the way: what the link carries in this many capture intervals, beside the
    // report's own delay.
    static constexpr int kIntervalsAhead = 4;
    // Without a first report for this long a viewer that said it would report is taken as one
    // that does not.
    static constexpr int64_t kSilentAfterUs = 5'000'000;
    // The rate, the link's delay and the reach are the best of the samples of this long.
    static constexpr int64_t kWindowUs = 10'000'000;
    // A rate sample spans at least this long, so that a burst of reports does not swing it.
    static constexpr int64_t kMinSampleSpanUs = 500'000;
    // While the word of what is on the way is late, the rate is what the link took over at least
    // this long: a lossy link's words stall for a second or so while one packet is sent again,
    // then come all at once, and a shorter span would take the stall for the link's rate.
    static constexpr int64_t kLateSpanUs = 2'000'000;
    // A late word says that the link is the limit only when the link carried less than this share
    // of what was sent over the same span: one that carried it all had stalled, not slowed down.
    static constexpr double kLinkLimitedShare = 0.8;
    // A report covers a burst when it brings more than this many times what the rate carries in
    // the time since the report before, and at least kMinBurstUs of it: a slow link's reports
    // bring a frame or two of its own pace (some 1.8 times at most at 30 KB/s with 11 KB frames).
    static constexpr double kBurstFactor = 2.0;
    static constexpr int64_t kMinBurstUs = 300'000;
    // What may be on the way to a link that has shown bursts, as a share of its budget.
    static constexpr double kBurstLinkGain = 2.0;
    // The pace of a report's bytes is taken over at least this long since the report before.
    static constexpr int64_t kMinPaceSpanUs = 100'000;
    // The longest stall taken as the link's: one past it was a pause, whose backlog the link did
    // not have to carry.
    static constexpr int64_t kMaxReachUs = 2'000'000;
    // A viewer whose word of what is on the way is this much later than its reach and the target
    // time has gone quiet: nothing more goes until it reports again. Longer than a lossy link's
    // stall after a packet lost twice (some 1.2 s at 400 ms round trips is within reach and this).
    static constexpr int64_t kQuietAfterUs = 1'000'000;
    // A quiet viewer gets one frame this long after the last that went to it: should its word
    // of what was sent never come (lost, or of pictures the host no longer waits for), it is not
    // held for ever, and a paused viewer finds at most one frame for each of these when it reads
    // again.
    static constexpr int64_t kProbeIntervalUs = 2'000'000;
    // What may be on the way to a viewer that said it would report until its first report shows
    // its link's rate (or one frame, if larger). Without a rate more went while the word of the
    // oldest was not late, about a third of a second of frames: at 100 KB/s with 66 KB frames (a
    // full screen) some 9 frames, pictures 5 s old. This is a few of an editor's frames (some 11
    // KB in zstd), 0.6 s of a 100 KB/s link, and a fast viewer's frames on a quiet screen all go
    // while its first reports come (at most every kReportIntervalUs).
    static constexpr uint64_t kInitialWindowBytes = 64 * 1024;
    // More than the budget goes only to a viewer whose words have all come within its reach and
    // a report interval for this long: one word on time says little on a slow link, where a
    // small frame's may come on time between large ones'.
    static constexpr int64_t kOnTimeForUs = 2'000'000;
    // Packets remembered for a viewer that does not report: the oldest are forgotten.
    static constexpr size_t kMaxPackets = 1024;

    // |interval_us|: the time between two captures.
    explicit ViewerInFlight(int64_t interval_us);

    // The viewer has said that it will report what it decodes.
    void onWillReport() { will_report_ = true; }

    // A video packet of |bytes| for the picture captured at |captured| was queued at |now_us|. A
    // packet without a time (0), or of a time before the last one's, is taken as received, with
    // all before it: no report could name it.
    void onPacketQueued(int64_t captured, size_t bytes, int64_t now_us);
    // The viewer has decoded the packet of the picture captured at |captured|, and so every packet
    // before it. False when that tells nothing new (an old or unknown time).
    bool onReceived(int64_t captured, int64_t now_us);

    // Whether another frame, of about |frame_bytes|, may go to the viewer now.
    bool hasRoom(size_t frame_bytes, int64_t now_us) const;
    // Whether a viewer that has reported has gone quiet: the word of what is on its way is long
    // overdue, and nothing more goes to it until that word comes.
    bool quiet(int64_t now_us) const;

    // Bytes of the packets not yet reported.
    uint64_t bytesInFlight() const { return queued_bytes_ - received_bytes_; }
    // Bytes per second the viewer's reports show it takes: the best of the window.
    double rate() const { return rate_; }
    // The link's own delay, without what waited ahead of the packets: the least of the window.
    int64_t delayUs() const { return delay_us_; }
    // How late the word of a packet may come without anything waiting on the way: the link's
    // delay, or the longest stall of the window after which the link brought what waited at once.
    int64_t reachUs() const { return reach_us_; }
    // What may be on the way before frames wait for a report: the bytes of the reach and the
    // target time.
    uint64_t budget() const;

private:
    struct Packet
    {
        int64_t captured;
        // Bytes queued up to and with this packet, and up to it reported when it was queued.
        uint64_t end;
        uint64_t received_at_queue;
        int64_t queued_us;
        uint64_t bytes;
    };
    struct Sample
    {
        int64_t time_us;
        // A report's bytes received so far, or bytes queued so far; a rate's bytes per second;
        // a reach's microseconds.
        double value;
    };
    // A packet that had nothing unreported ahead of it: the time to its word, and its size, whose
    // own time on the link is taken off at the pace known when the delay is wanted.
    struct Clean
    {
        int64_t time_us;
        int64_t to_word_us;
        uint64_t bytes;
    };

    int64_t targetUs() const;
    // The rate of the bytes reported since the last report at least |span_us| before |now_us|;
    // negative when no report is that old.
    double rateOver(int64_t span_us, int64_t now_us) const;
    // The bytes queued per second over |span_us| up to |until_us|; negative when unknown.
    double sentOver(int64_t span_us, int64_t until_us) const;
    void updateRate(bool late, const Packet& first, int64_t previous_report_us, int64_t now_us);
    void updateDelay(const Packet& last, int64_t now_us);
    void updateReach(const Packet& first, const Packet& last, int64_t previous_report_us,
                     int64_t now_us);

    const int64_t interval_us_;
    std::deque<Packet> packets_;
    uint64_t queued_bytes_ = 0;
    uint64_t received_bytes_ = 0;
    int64_t first_queued_us_ = -1;
    uint64_t first_queued_bytes_ = 0;
    int64_t last_report_us_ = -1;
    bool will_report_ = false;
    // When the word of a report's newest packet last came later than the reach and a report
    // interval.
    int64_t last_late_word_us_ = INT64_MIN / 2;
    std::deque<Sample> reports_;
    std::deque<Sample> sends_;
    std::deque<Sample> rates_;
    // Bytes per second of each report since the one before: how fast the link brings what waited.
    std::deque<Sample> paces_;
    std::deque<Clean> cleans_;
    Clean last_clean_{-1, 0, 0};
    // The times to the word of packets with nothing ahead of them, their own time on the link
    // included; whether the last report's word came within the least of them and a report
    // interval, and the bytes that report covered.
    std::deque<Sample> prompts_;
    bool last_word_prompt_ = false;
    uint64_t last_report_bytes_ = 0;
    std::deque<Sample> reaches_;
    double rate_ = 0;
    double pace_ = 0;
    int64_t delay_us_ = 0;
    int64_t reach_us_ = 0;
};

} // namespace host

#endif // HOST_VIEWER_IN_FLIGHT_H
