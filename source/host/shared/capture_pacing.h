// The pacing of screen captures between the host service and its desktop
// agent.

#ifndef HOST_CAPTURE_PACING_H
#define HOST_CAPTURE_PACING_H

#include <chrono>
#include <optional>

namespace host {

// The interval the service asks for after every captured screen: at most 25
// captures per second.
inline constexpr std::chrono::milliseconds kScreenCaptureInterval{40};

// How long to wait before the next capture when captures are to start
// |interval| apart and the previous one started |elapsed| ago: the rest of the
// interval, or nothing when it has passed. An interval of 0 captures at once;
// a negative |elapsed| (a clock that went back) counts as 0.
std::chrono::milliseconds nextCaptureDelay(std::chrono::milliseconds interval,
                                           std::chrono::milliseconds elapsed);

// When the desktop agent's captures begin, from the times its caller gives. A capture whose
// result went to the service is followed, once the service answered, by the next one |interval|
// after its start at the soonest: the service's pacing. The start counts as the time the pacing
// chose for the capture when the capture began late (a busy thread), up to a quarter of the
// interval: a late start does not push every capture after it back, so a source whose pictures
// come at the pacing's rate on average is not outrun. A capture that found nothing new sends
// nothing, so the pacing does not count it: the next one comes at its tick, |interval| after its
// start, or sooner for a source that tells of its new pictures, as soon as one arrives and the
// pacing allows. A picture that arrives between two ticks is then captured on arrival, never
// overtaken by the next picture before the tick (a compositor paints on its own clock, so two
// pictures of an editor may fall within one tick). Such a source keeps the older of two pictures
// for the next capture and the newer for the one after: while a picture told of waits behind the
// one a capture sent, the next capture comes as soon as the pacing allows.
//
// The caller's loop holds one capture at a time: captureBegun(), then nothingCaptured() or, for a
// capture that went to the service, answered(); each gives the wait before the next capture.
class CapturePacer
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit CapturePacer(std::chrono::milliseconds interval) : interval_(interval) {}

    std::chrono::milliseconds interval() const { return interval_; }
    // A zero |interval| keeps the one set before.
    void setInterval(std::chrono::milliseconds interval);

    void captureBegun(TimePoint now);
    // When the capture begun last began.
    TimePoint begun() const { return begun_; }
    // The capture begun last found nothing to send.
    std::chrono::milliseconds nothingCaptured(TimePoint now);
    // The service answered the capture begun last with its |interval|; zero captures at once.
    std::chrono::milliseconds answered(TimePoint now, std::chrono::milliseconds interval);
    // A new picture can be captured. While the loop waits for its next capture, the shorter
    // wait for it when the picture may be captured before then; nothing otherwise (during a
    // capture, one that finds nothing is followed as soon as the pacing allows).
    std::optional<std::chrono::milliseconds> pictureArrived(TimePoint now);

private:
    // The soonest the pacing allows the next capture to go to the service, from |now| on.
    TimePoint allowedAt(TimePoint now) const;
    // Remembers |at| as the next capture's time; the wait until then from |now|.
    std::chrono::milliseconds waitUntil(TimePoint now, TimePoint at);

    std::chrono::milliseconds interval_;
    TimePoint begun_;
    // The start that the pacing counts for the capture begun last: when it began, or when it
    // was due if it began late.
    TimePoint counted_begun_;
    // The counted start of the last capture whose result went to the service.
    std::optional<TimePoint> sent_begun_;
    // When the next capture is due, while the loop waits for it.
    std::optional<TimePoint> next_;
    // A picture arrived during the capture under way.
    bool picture_during_capture_ = false;
    // The pictures told of and not taken yet, as far as the pacing can tell: each capture that
    // sent something took one, a capture that found nothing took all; the source keeps two.
    int pictures_waiting_ = 0;
};

} // namespace host

#endif // HOST_CAPTURE_PACING_H
