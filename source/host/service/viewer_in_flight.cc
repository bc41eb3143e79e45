#include "host/service/viewer_in_flight.h"

#include <algorithm>

namespace host {

namespace {

constexpr double kMicrosecondsPerSecond = 1e6;

// Drops the samples older than |window_us| before |now_us|.
template <typename Samples>
void forgetOlderThan(Samples& samples, int64_t now_us, int64_t window_us)
{
    while (!samples.empty() && samples.front().time_us < now_us - window_us)
        samples.pop_front();
}

} // namespace

ViewerInFlight::ViewerInFlight(int64_t interval_us)
    : interval_us_(std::max<int64_t>(interval_us, 1))
{}

void ViewerInFlight::onPacketQueued(int64_t captured, size_t bytes, int64_t now_us)
{
    // A picture without a capture time (the placeholder's) is never reported, and times that go
    // back (another agent's pictures) would never be reached by a report: what went before
    // counts as taken, and the packet too when it has no time.
    if (captured == 0 || (!packets_.empty() && captured < packets_.back().captured))
    {
        packets_.clear();
        queued_bytes_ += bytes;
        received_bytes_ = queued_bytes_;
        return;
    }
    queued_bytes_ += bytes;
    packets_.push_back({captured, queued_bytes_, received_bytes_, now_us});
    if (packets_.size() > kMaxPackets)
    {
        // Only a viewer that does not report gets here: what it never reports counts as taken.
        received_bytes_ = packets_.front().end;
        packets_.pop_front();
    }
}

bool ViewerInFlight::onReceived(int64_t captured, int64_t now_us)
{
    if (packets_.empty() || packets_.front().captured > captured)
        return false;

    Packet last = packets_.front();
    while (!packets_.empty() && packets_.front().captured <= captured)
    {
        last = packets_.front();
        packets_.pop_front();
    }
    received_bytes_ = last.end;
    last_report_us_ = now_us;

    // The rate. While the word of what is on the way is late, the link is the limit: what it
    // took since the last report is what it carries now, and a faster past (a link that slowed
    // down) no longer counts. Otherwise the bytes reported over a span long enough that reports
    // bunched by the way do not show a link faster than it is, the best of the window, as a quiet
    // screen sends less than the link carries.
    const bool late =
        !packets_.empty() && now_us - packets_.front().queued_us > delay_us_ + targetUs();
    if (late && !reports_.empty() && now_us > reports_.back().time_us)
    {
        const double rate = (static_cast<double>(received_bytes_) - reports_.back().value) *
                            kMicrosecondsPerSecond /
                            static_cast<double>(now_us - reports_.back().time_us);
        rates_.clear();
        rates_.push_back({now_us, rate});
    }
    reports_.push_back({now_us, static_cast<double>(received_bytes_)});
    const Sample* span_start = nullptr;
    for (const Sample& report : reports_)
    {
        if (report.time_us > now_us - kMinSampleSpanUs)
            break;
        span_start = &report;
    }
    if (!late && span_start)
    {
        const double rate = (static_cast<double>(received_bytes_) - span_start->value) *
                            kMicrosecondsPerSecond /
                            static_cast<double>(now_us - span_start->time_us);
        rates_.push_back({now_us, rate});
    }
    forgetOlderThan(reports_, now_us, kWindowUs);
    forgetOlderThan(rates_, now_us, kWindowUs);
    rate_ = 0;
    for (const Sample& sample : rates_)
        rate_ = std::max(rate_, sample.value);

    // The link's own delay: the time to the report less what the packet waited behind the bytes
    // ahead of it, at the link's rate. Only the least of the window counts, so that a delay made
    // by what was on the way never grows what may be on the way.
    if (rate_ > 0)
    {
        const double draining =
            static_cast<double>(last.end - last.received_at_queue) * kMicrosecondsPerSecond / rate_;
        const double delay = static_cast<double>(now_us - last.queued_us) - draining;
        delays_.push_back({now_us, std::max(delay, 0.0)});
    }
    forgetOlderThan(delays_, now_us, kWindowUs);
    delay_us_ = 0;
    if (!delays_.empty())
    {
        double least = delays_.front().value;
        for (const Sample& sample : delays_)
            least = std::min(least, sample.value);
        delay_us_ = static_cast<int64_t>(least);
    }
    return true;
}

int64_t ViewerInFlight::targetUs() const
{
    return kReportIntervalUs + kIntervalsAhead * interval_us_;
}

uint64_t ViewerInFlight::budget() const
{
    return static_cast<uint64_t>(rate_ * static_cast<double>(delay_us_ + targetUs()) /
                                 kMicrosecondsPerSecond);
}

bool ViewerInFlight::hasRoom(size_t frame_bytes, int64_t now_us) const
{
    // Before its first report the viewer may be one that does not report, unless it said it
    // would; a viewer whose first word is long in coming, or whose reports have stopped, is served
    // as one that does not report.
    if (last_report_us_ < 0)
    {
        if (!will_report_ ||
            (!packets_.empty() && now_us - packets_.front().queued_us > kSilentAfterUs))
        {
            return true;
        }
    }
    else if (now_us - last_report_us_ > kSilentAfterUs)
    {
        return true;
    }
    const uint64_t in_flight = bytesInFlight();
    // A viewer that said it would report has the initial window on its way until its reports
    // show the link's rate (one frame in a burst).
    if (will_report_ && rate_ == 0)
        return in_flight <= std::max<uint64_t>(kInitialWindowBytes, frame_bytes);
    // A burst may always have one frame on the way.
    if (packets_.empty() || in_flight <= std::max<uint64_t>(budget(), frame_bytes))
        return true;
    // More is on the way than the link carries in the target time, but the viewer's word of the
    // oldest of it is not late yet: the link may be faster than the rate seen so far. (Once a
    // viewer that did not say it would report has reported, its rate is not needed to stop a
    // backlog: until it is known, more goes only while its word is not late.)
    return now_us - packets_.front().queued_us <= delay_us_ + targetUs();
}

} // namespace host
