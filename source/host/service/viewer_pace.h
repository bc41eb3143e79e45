#ifndef HOST_VIEWER_PACE_H
#define HOST_VIEWER_PACE_H

#include <cstddef>
#include <cstdint>

namespace host {

// Follows how fast one viewer takes what the host sends it, and says from that how much may wait
// for the viewer before its frames are held back, and when a held-back viewer has caught up.
// A viewer on a slow link then gets fewer frames, each of the present, instead of a backlog of
// seconds; a viewer whose link was never the limit keeps the fixed bounds.
//
// Fed once per captured frame on the session's thread; a plain value, no thread of its own.
class ViewerPace
{
public:
    // Most that may wait before frames are held back, whatever the viewer's pace: about two
    // frames of a busy 1920x1080 screen in zstd. Bounds the host's memory per viewer.
    static constexpr size_t kMaxQueuedFrameBytes = size_t{1024} * 1024;
    // Once frames are held back, the frame that catches up goes at the latest when no more than
    // this waits: what is left (sound, cursor) goes out ahead of it in moments.
    static constexpr size_t kCatchUpQueuedBytes = size_t{64} * 1024;
    // What may wait is what the viewer drains in this many capture intervals: enough to keep
    // its link busy between two frames, short enough that a frame never waits behind seconds.
    static constexpr int kIntervalsQueued = 2;

    // |interval_us|: the time between two captures, in microseconds.
    explicit ViewerPace(int64_t interval_us);

    // Takes a sample: |now_us| on the steady clock, |bytes_sent| the connection's bytes written
    // so far, |queued_bytes| what waits to be written now.
    void sample(int64_t now_us, uint64_t bytes_sent, size_t queued_bytes);

    int64_t intervalUs() const { return interval_us_; }

    // Bytes per second the viewer has drained while something waited for it; 0 while unknown.
    double drainRate() const { return drain_rate_; }

    // Frames are held back once more than this waits. |frame_bytes| is the size of the last
    // frame sent: a burst may always leave one frame waiting.
    size_t holdBackAbove(size_t frame_bytes) const;

    // A held-back viewer has caught up once what waits has drained to this.
    size_t catchUpAt() const;

private:
    const int64_t interval_us_;
    double drain_rate_ = 0;
    int64_t last_time_us_ = -1;
    uint64_t last_bytes_sent_ = 0;
    size_t last_queued_bytes_ = 0;
};

} // namespace host

#endif // HOST_VIEWER_PACE_H
