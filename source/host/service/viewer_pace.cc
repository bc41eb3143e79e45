#include "host/service/viewer_pace.h"

#include <algorithm>

namespace host {

namespace {

// Weight of a new sample in the drain rate: a link that slows or speeds up is followed within
// about ten frames, and one slow write does not swing it.
constexpr double kNewSampleWeight = 0.2;
constexpr double kUsPerSecond = 1e6;

} // namespace

ViewerPace::ViewerPace(int64_t interval_us) : interval_us_(std::max<int64_t>(interval_us, 1)) {}

void ViewerPace::sample(int64_t now_us, uint64_t bytes_sent, size_t queued_bytes)
{
    // The connection counts a message as sent once it is written whole: while a large one is on
    // its way nothing seems to move. The measured interval then goes on until something has.
    if (last_time_us_ >= 0 && last_queued_bytes_ > 0 && queued_bytes > 0 &&
        bytes_sent == last_bytes_sent_)
    {
        return;
    }
    // Only an interval that began and ended with something waiting measures the link: in any
    // other the viewer took all there was, and the link may be far faster.
    if (last_time_us_ >= 0 && now_us > last_time_us_ && last_queued_bytes_ > 0 &&
        queued_bytes > 0 && bytes_sent >= last_bytes_sent_)
    {
        const double rate = static_cast<double>(bytes_sent - last_bytes_sent_) * kUsPerSecond /
                            static_cast<double>(now_us - last_time_us_);
        drain_rate_ =
            drain_rate_ == 0 ? rate : drain_rate_ + kNewSampleWeight * (rate - drain_rate_);
    }
    last_time_us_ = now_us;
    last_bytes_sent_ = bytes_sent;
    last_queued_bytes_ = queued_bytes;
}

size_t ViewerPace::holdBackAbove(size_t frame_bytes) const
{
    if (drain_rate_ == 0)
        return kMaxQueuedFrameBytes;
    const double drained =
        drain_rate_ * static_cast<double>(kIntervalsQueued * interval_us_) / kUsPerSecond;
    const size_t paced = drained >= static_cast<double>(kMaxQueuedFrameBytes)
                             ? kMaxQueuedFrameBytes
                             : static_cast<size_t>(drained);
    return std::min(std::max(paced, frame_bytes), kMaxQueuedFrameBytes);
}

size_t ViewerPace::catchUpAt() const
{
    if (drain_rate_ == 0)
        return kCatchUpQueuedBytes;
    const double drained = drain_rate_ * static_cast<double>(interval_us_) / kUsPerSecond;
    return drained >= static_cast<double>(kCatchUpQueuedBytes) ? kCatchUpQueuedBytes
                                                               : static_cast<size_t>(drained);
}

} // namespace host
