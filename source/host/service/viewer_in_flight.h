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
// reports come the bytes the viewer takes per second and the link's own delay; a frame goes to
// the viewer only while what it has not yet reported is within what its link carries in a
// target time, so a slow viewer sees the present however deep the buffers on the way are.
//
// A viewer that has neither reported yet nor said it will is never held back here (the host's
// queue alone paces it), nor is one whose reports have stopped for a while. A viewer that has said
// it will report (a report of no packet) has at most kInitialWindowBytes on its way until its
// reports have shown its link's rate, so that what the host sends while the first frames cross a
// slow link does not fill the relay's buffer; if its first report is long in coming, it is served
// as one that does not report. Reports that come on time never hold a frame back however many bytes
// are on the way: a fast link whose rate was measured while the screen was quiet is not starved
// when the screen gets busy.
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
    // Without a report for this long the viewer is taken as one that does not report.
    static constexpr int64_t kSilentAfterUs = 5'000'000;
    // The rate and the link's delay are the best of the samples of this long.
    static constexpr int64_t kWindowUs = 10'000'000;
    // A rate sample spans at least this long, so that a burst of reports does not swing it.
    static constexpr int64_t kMinSampleSpanUs = 500'000;
    // What may be on the way to a viewer that said it would report until its reports show its
    // link's rate (or one frame, if larger). Without a rate more went while the word of the oldest
    // was not late, about a third of a second of frames: at 100 KB/s with 66 KB frames (a full
    // screen) some 9 frames, pictures 5 s old. This is a few of an editor's frames (some 11 KB in
    // zstd), 0.6 s of a 100 KB/s link, and a fast viewer's frames on a quiet screen all go while
    // its first reports come (at most every kReportIntervalUs).
    static constexpr uint64_t kInitialWindowBytes = 64 * 1024;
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

    // Bytes of the packets not yet reported.
    uint64_t bytesInFlight() const { return queued_bytes_ - received_bytes_; }
    // Bytes per second the viewer's reports show it takes: the best of the window.
    double rate() const { return rate_; }
    // The link's own delay, without what waited ahead of the packets: the least of the window.
    int64_t delayUs() const { return delay_us_; }
    // What may be on the way before frames wait for a report: the target time's bytes.
    uint64_t budget() const;

private:
    struct Packet
    {
        int64_t captured;
        // Bytes queued up to and with this packet, and up to it reported when it was queued.
        uint64_t end;
        uint64_t received_at_queue;
        int64_t queued_us;
    };
    struct Sample
    {
        int64_t time_us;
        // A report's bytes received so far; a rate's bytes per second; a delay's microseconds.
        double value;
    };

    int64_t targetUs() const;

    const int64_t interval_us_;
    std::deque<Packet> packets_;
    uint64_t queued_bytes_ = 0;
    uint64_t received_bytes_ = 0;
    int64_t last_report_us_ = -1;
    bool will_report_ = false;
    std::deque<Sample> reports_;
    std::deque<Sample> rates_;
    std::deque<Sample> delays_;
    double rate_ = 0;
    int64_t delay_us_ = 0;
};

} // namespace host

#endif // HOST_VIEWER_IN_FLIGHT_H
