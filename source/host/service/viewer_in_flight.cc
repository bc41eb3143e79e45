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

double perSecond(double bytes, int64_t span_us)
{
    return bytes * kMicrosecondsPerSecond / static_cast<double>(span_us);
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
    if (first_queued_us_ < 0)
    {
        first_queued_us_ = now_us;
        first_queued_bytes_ = queued_bytes_;
    }
    queued_bytes_ += bytes;
    sends_.push_back({now_us, static_cast<double>(queued_bytes_)});
    forgetOlderThan(sends_, now_us, kWindowUs);
    packets_.push_back({captured, queued_bytes_, received_bytes_, now_us, bytes});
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

    const Packet first = packets_.front();
    Packet last = first;
    while (!packets_.empty() && packets_.front().captured <= captured)
    {
        last = packets_.front();
        packets_.pop_front();
    }
    received_bytes_ = last.end;
    const int64_t previous_report_us = last_report_us_;
    last_report_us_ = now_us;

    const bool late =
        !packets_.empty() && now_us - packets_.front().queued_us > reach_us_ + targetUs();
    updateRate(late, first, previous_report_us, now_us);
    updateDelay(last, now_us);
    updateReach(first, last, previous_report_us, now_us);
    if (now_us - last.queued_us > reach_us_ + kReportIntervalUs + interval_us_)
        last_late_word_us_ = now_us;
    // Whether the word of this report's newest packet came as soon as any word has (the least
    // time to the word of a packet with nothing ahead of it, its own time on the link in it; not
    // of the first report, whose word may have waited for the connection, or for a whole screen
    // on a slow link), and what the report covered: the link carried that much without anything
    // waiting.
    if (previous_report_us >= 0 && last.received_at_queue + last.bytes == last.end)
        prompts_.push_back({now_us, static_cast<double>(now_us - last.queued_us)});
    forgetOlderThan(prompts_, now_us, kWindowUs);
    double prompt = -1;
    for (const Sample& sample : prompts_)
        prompt = prompt < 0 ? sample.value : std::min(prompt, sample.value);
    last_word_prompt_ =
        prompt >= 0 && static_cast<double>(now_us - last.queued_us) <=
                           prompt + static_cast<double>(kReportIntervalUs + interval_us_);
    last_report_bytes_ = last.end - (first.end - first.bytes);
    return true;
}

double ViewerInFlight::rateOver(int64_t span_us, int64_t now_us) const
{
    const Sample* start = nullptr;
    for (const Sample& report : reports_)
    {
        if (report.time_us > now_us - span_us)
            break;
        start = &report;
    }
    if (!start || now_us <= start->time_us)
        return -1;
    return perSecond(static_cast<double>(received_bytes_) - start->value, now_us - start->time_us);
}

double ViewerInFlight::sentOver(int64_t span_us, int64_t until_us) const
{
    const Sample* from = nullptr;
    const Sample* to = nullptr;
    for (const Sample& sent : sends_)
    {
        if (sent.time_us > until_us)
            break;
        if (sent.time_us <= until_us - span_us)
            from = &sent;
        to = &sent;
    }
    if (!from || !to)
        return -1;
    return perSecond(to->value - from->value, span_us);
}

void ViewerInFlight::updateRate(bool late, const Packet& first, int64_t previous_report_us,
                                int64_t now_us)
{
    // The first report: the bytes it covers over the time since the first of them was queued.
    // That time holds the link's delay too, so the rate is low, never high: what went on the way
    // before the link was full does not count as what it carries.
    if (previous_report_us < 0 && rates_.empty() && first_queued_us_ >= 0 &&
        now_us > first_queued_us_)
    {
        rates_.push_back(
            {now_us, perSecond(static_cast<double>(received_bytes_ - first_queued_bytes_),
                               now_us - first_queued_us_)});
    }
    reports_.push_back({now_us, static_cast<double>(received_bytes_)});

    if (late)
    {
        // The word of what is on the way is late. When the link also carried less than what was
        // sent (a delay earlier) over the last seconds, it is the limit: what it took then is what
        // it carries now, and a faster past (a link that slowed down) no longer counts. When it
        // carried what was sent, the word was held up by a stall, and the link is not slower.
        const double rate = rateOver(kLateSpanUs, now_us);
        const double sent = sentOver(kLateSpanUs, now_us - delay_us_);
        if (rate >= 0 && (sent < 0 || rate < kLinkLimitedShare * sent))
        {
            rates_.clear();
            // Nor do the stalls it showed count: a word held up by a queue on the way, then
            // several that came close together as it drained, looked like a lossy link's stall
            // and burst, and the reach they gave let more wait in that queue for the whole
            // window.
            reaches_.clear();
        }
        if (rate >= 0)
            rates_.push_back({now_us, rate});
    }
    else
    {
        // The bytes reported over a span long enough that reports bunched by the way do not show
        // a link faster than it is; the best of the window, as a quiet screen sends less than the
        // link carries.
        const double rate = rateOver(kMinSampleSpanUs, now_us);
        if (rate >= 0)
            rates_.push_back({now_us, rate});
    }
    forgetOlderThan(reports_, now_us, kWindowUs);
    forgetOlderThan(rates_, now_us, kWindowUs);
    rate_ = 0;
    for (const Sample& sample : rates_)
        rate_ = std::max(rate_, sample.value);

    // How fast the link brought what this report covers: the pace of its bursts, which no
    // quiet screen or held-back frame lowers as it does the rate.
    if (previous_report_us >= 0 && now_us - previous_report_us >= kMinPaceSpanUs)
    {
        paces_.push_back(
            {now_us, perSecond(static_cast<double>(received_bytes_ - (first.end - first.bytes)),
                               now_us - previous_report_us)});
    }
    forgetOlderThan(paces_, now_us, kWindowUs);
    pace_ = 0;
    for (const Sample& sample : paces_)
        pace_ = std::max(pace_, sample.value);
}

void ViewerInFlight::updateDelay(const Packet& last, int64_t now_us)
{
    // Only a packet with nothing unreported ahead of it shows the link's delay: bytes ahead of
    // a packet may wait on the way or be on it (a far link holds a round trip's worth), and
    // taking them all as waiting left no delay at all on a link of 200 ms each way.
    if (last.received_at_queue + last.bytes == last.end)
    {
        const Clean clean{now_us, now_us - last.queued_us, last.bytes};
        cleans_.push_back(clean);
        last_clean_ = clean;
    }
    forgetOlderThan(cleans_, now_us, kWindowUs);

    // The packet's own time on the link is taken off at the faster of the rate and the pace of
    // the link's bursts: the rate alone, low while frames are held back, took off more than the
    // whole delay of a far link, and the delay so lost held the rate down in turn.
    const double pace = std::max(rate_, pace_);
    const auto delay = [pace](const Clean& clean) {
        const double own =
            pace > 0 ? static_cast<double>(clean.bytes) * kMicrosecondsPerSecond / pace : 0;
        return std::max<int64_t>(0, clean.to_word_us - static_cast<int64_t>(own));
    };
    if (cleans_.empty())
    {
        // A link always busy has no clean packet for long: its delay is the last one seen.
        delay_us_ = last_clean_.time_us < 0 ? 0 : delay(last_clean_);
        return;
    }
    delay_us_ = delay(cleans_.front());
    for (const Clean& clean : cleans_)
        delay_us_ = std::min(delay_us_, delay(clean));
}

void ViewerInFlight::updateReach(const Packet& first, const Packet& last,
                                 int64_t previous_report_us, int64_t now_us)
{
    // A report that covers a burst shows bytes that had crossed and waited for one lost on the
    // way: the oldest of them waited that long for nothing the host sent after it. A stall that
    // long makes no picture older than the link itself does, so what is on the way may cover
    // it. A burst is far more than the link carries at its rate in the time since the report
    // before, or a backlog cleared at once: the word of the oldest packet it covers long late,
    // that of the newest on time (a queue drains at the link's pace, its newest word late too).
    if (previous_report_us >= 0 && rate_ > 0)
    {
        const double covered = static_cast<double>(last.end - (first.end - first.bytes));
        const double since =
            static_cast<double>(now_us - previous_report_us) / kMicrosecondsPerSecond;
        const double min_burst = static_cast<double>(kMinBurstUs) / kMicrosecondsPerSecond;
        const int64_t on_time_us = delay_us_ + kReportIntervalUs;
        const bool cleared = now_us - last.queued_us <= on_time_us &&
                             now_us - first.queued_us > on_time_us + targetUs() &&
                             covered >= rate_ * min_burst;
        const bool burst = cleared || covered >= rate_ * std::max(kBurstFactor * since, min_burst);
        const int64_t stalled = now_us - first.queued_us;
        // A word later than a quiet viewer's was a pause, not the link's.
        if (burst && stalled <= reach_us_ + targetUs() + kQuietAfterUs)
            reaches_.push_back({now_us, static_cast<double>(std::min(stalled, kMaxReachUs))});
    }
    forgetOlderThan(reaches_, now_us, kWindowUs);
    reach_us_ = delay_us_;
    for (const Sample& sample : reaches_)
        reach_us_ = std::max(reach_us_, static_cast<int64_t>(sample.value));
}

int64_t ViewerInFlight::targetUs() const
{
    return kReportIntervalUs + kIntervalsAhead * interval_us_;
}

uint64_t ViewerInFlight::budget() const
{
    // A link that has shown bursts brings what waited at once: more on its way waits for a lost
    // packet, not behind other bytes, and the rate seen is only what was sent.
    const double gain = reach_us_ > delay_us_ ? kBurstLinkGain : 1.0;
    return static_cast<uint64_t>(gain * rate_ * static_cast<double>(reach_us_ + targetUs()) /
                                 kMicrosecondsPerSecond);
}

bool ViewerInFlight::quiet(int64_t now_us) const
{
    return last_report_us_ >= 0 && !packets_.empty() &&
           now_us - packets_.front().queued_us > reach_us_ + targetUs() + kQuietAfterUs;
}

bool ViewerInFlight::hasRoom(size_t frame_bytes, int64_t now_us) const
{
    // Before its first report the viewer may be one that does not report, unless it said it
    // would; a viewer whose first word is long in coming is served as one that does not report.
    if (last_report_us_ < 0 &&
        (!will_report_ ||
         (!packets_.empty() && now_us - packets_.front().queued_us > kSilentAfterUs)))
    {
        return true;
    }
    const uint64_t in_flight = bytesInFlight();
    // A viewer that said it would report has the initial window on its way until its first
    // report gives a rate (one frame in a burst).
    if (rate_ == 0 && last_report_us_ < 0)
        return in_flight <= std::max<uint64_t>(kInitialWindowBytes, frame_bytes);
    if (packets_.empty())
        return true;
    // A viewer that has reported and gone quiet gets only a probe now and then until its word
    // comes: what is on its way and the probes are all it finds when it reads again, and then
    // the present. The probe keeps a viewer whose word of what was sent is lost, or never names
    // it, from being held for ever.
    if (quiet(now_us))
        return now_us - packets_.back().queued_us >= kProbeIntervalUs;
    // What is on the way with this frame is within the budget; a frame larger than the budget
    // goes alone.
    const uint64_t budget_bytes = budget();
    if (in_flight + frame_bytes <= std::max<uint64_t>(budget_bytes, frame_bytes))
        return true;
    // Twice what the last report covered (or one frame more) while its word came as soon as any
    // has, within a report interval: the rate and the link's delay are measured from what was
    // sent, so a budget of less than two frames would hold a link that carries far more to one
    // frame per report, or per round trip, for good (a rate taken low in its first seconds or
    // under a load spike, a far link's delay taken for its frames' own time on it). Each prompt
    // word may double what goes; on a link that is the limit the second frame waits behind the
    // first and its word is late.
    if (last_word_prompt_ && in_flight + frame_bytes <=
                                 std::max(2 * last_report_bytes_, last_report_bytes_ + frame_bytes))
        return true;
    // And one frame past the budget while the last word came on time.
    if (last_late_word_us_ < last_report_us_ && in_flight < budget_bytes)
        return true;
    // More is on the way than the link carries in the reach and the target time, but the
    // viewer's words have come on time for a while and the word of the oldest is not late yet:
    // the link may be faster than the rate seen so far. (A slow link's words come late, most
    // frames' own time on it longer than a report interval, and it gets no more than its rate
    // shows.)
    return now_us - last_late_word_us_ > kOnTimeForUs &&
           now_us - packets_.front().queued_us <= reach_us_ + targetUs();
}

} // namespace host
