#include "host/shared/capture_pacing.h"

#include <algorithm>

namespace host {

using std::chrono::milliseconds;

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
    picture_during_capture_ = false;
    return waitUntil(now, at);
}

milliseconds CapturePacer::answered(TimePoint now, milliseconds interval)
{
    sent_begun_ = begun_;
    // The next capture takes any picture that came meanwhile.
    picture_during_capture_ = false;
    if (interval == milliseconds::zero())
        return waitUntil(now, now);
    interval_ = interval;
    return waitUntil(
        now,
        now + nextCaptureDelay(interval_, std::chrono::duration_cast<milliseconds>(now - begun_)));
}

std::optional<milliseconds> CapturePacer::pictureArrived(TimePoint now)
{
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
