#include "host/shared/capture_pacing.h"

#include <algorithm>

namespace host {

using std::chrono::milliseconds;

namespace {

// The pictures a source that tells of them keeps for its captures: the oldest not taken and the
// newest.
constexpr int kSourcePictures = 2;

} // namespace

milliseconds nextCaptureDelay(milliseconds interval, milliseconds elapsed)
{
    if (interval <= milliseconds::zero())
        return milliseconds::zero();
    const milliseconds passed = std::clamp(elapsed, milliseconds::zero(), interval);
    return interval - passed;
}

void CapturePacer::setInterval(milliseconds interval)
{
    if (interval != milliseconds::zero())
        interval_ = interval;
}

void CapturePacer::captureBegun(TimePoint now)
{
    begun_ = now;
    // A quarter of the interval: above a busy thread's lateness, well below the interval, so
    // that the service still gets no more captures than it asked for over any few intervals.
    const milliseconds max_lateness = interval_ / 4;
    counted_begun_ = next_ ? std::clamp(*next_, now - max_lateness, now) : now;
    next_.reset();
    // A picture that arrived before is the capture's to take.
    picture_during_capture_ = false;
}

milliseconds CapturePacer::nothingCaptured(TimePoint now)
{
    const milliseconds tick =
        nextCaptureDelay(interval_, std::chrono::duration_cast<milliseconds>(now - begun_));
    TimePoint at = now + tick;
    // The capture looked before the picture came.
    if (picture_during_capture_)
        at = std::min(at, allowedAt(now));
    pictures_waiting_ = picture_during_capture_ ? 1 : 0;
    picture_during_capture_ = false;
    return waitUntil(now, at);
}

milliseconds CapturePacer::answered(TimePoint now, milliseconds interval)
{
    sent_begun_ = counted_begun_;
    picture_during_capture_ = false;
    pictures_waiting_ = std::max(pictures_waiting_ - 1, 0);
    if (interval == milliseconds::zero())
        return waitUntil(now, now);
    interval_ = interval;
    TimePoint at =
        now + nextCaptureDelay(interval_, std::chrono::duration_cast<milliseconds>(now - begun_));
    // A picture waits behind the one sent.
    if (pictures_waiting_ > 0)
        at = std::min(at, allowedAt(now));
    return waitUntil(now, at);
}

std::optional<milliseconds> CapturePacer::pictureArrived(TimePoint now)
{
    pictures_waiting_ = std::min(pictures_waiting_ + 1, kSourcePictures);
    if (!next_)
    {
        picture_during_capture_ = true;
        return std::nullopt;
    }
    const TimePoint at = allowedAt(now);
    if (at >= *next_)
        return std::nullopt;
    return waitUntil(now, at);
}

CapturePacer::TimePoint CapturePacer::allowedAt(TimePoint now) const
{
    return sent_begun_ ? std::max(now, *sent_begun_ + interval_) : now;
}

milliseconds CapturePacer::waitUntil(TimePoint now, TimePoint at)
{
    next_ = at;
    // Rounded up: a capture never comes before the pacing allows.
    return std::max(milliseconds::zero(), std::chrono::ceil<milliseconds>(at - now));
}

} // namespace host
