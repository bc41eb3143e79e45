/*
 * Decides whether the viewer can take another frame, using two limits: bytes still waiting in the
 * channel and bytes on their way that the viewer has not yet reported as received. Changes from
 * frames that are held back gather in one region, so a later frame can carry them all. A drained
 * queue or a viewer report triggers the caught-up callback once there is room again. That callback
 * does not end the holding back; only onFrameTaken does, and addHeldBackRegion must run before it.
 */
#include "host/service/viewer_flow_control.h"

#include "base/desktop/rect.h"
#include "base/logging.h"
#include "base/net/network_channel.h"
#include "base/steady_time.h"

namespace host {

ViewerFlowControl::ViewerFlowControl(base::NetworkChannel* channel,
                                     std::chrono::microseconds capture_interval,
                                     std::function<void()> on_caught_up)
    : channel_(channel),
      on_caught_up_(std::move(on_caught_up)),
      pace_(capture_interval.count()),
      in_flight_(capture_interval.count())
{}

ViewerFlowControl::~ViewerFlowControl()
{
    // The connection may outlive the session.
    stop();
}

bool ViewerFlowControl::mayQueueFrame()
{
    const size_t queued = channel_->queuedBytes();
    pace_.sample(base::steadyMicroseconds(), channel_->bytesSent(), queued);
    // While frames are held back, the queue must fall to the same catch-up mark that
    // onViewerReport and the drain notification use, so a resumed caller is measured against that
    // mark.
    const size_t limit = holding_back_ ? pace_.catchUpAt() : pace_.holdBackAbove(last_frame_bytes_);
    return queued <= limit && inFlightHasRoom();
}

bool ViewerFlowControl::inFlightHasRoom() const
{
    return in_flight_.hasRoom(last_frame_bytes_, base::steadyMicroseconds());
}

void ViewerFlowControl::onFrameQueued(size_t bytes, int64_t captured)
{
    // The size of the latest frame serves as the estimate for the next one in both limits.
    last_frame_bytes_ = bytes;
    in_flight_.onPacketQueued(captured, bytes, base::steadyMicroseconds());
}

void ViewerFlowControl::onViewerReport(int64_t captured)
{
    // A capture time of zero stands for no frame: it announces that reports will follow, so
    // nothing is counted as received.
    if (captured == 0)
    {
        LOG(INFO) << "The viewer will report what it receives: at most "
                  << ViewerInFlight::kInitialWindowBytes
                  << " bytes (or one frame) go on its way until its first report shows its link";
        in_flight_.onWillReport();
        return;
    }
    if (!in_flight_.onReceived(captured, base::steadyMicroseconds()))
        return;
    quiet_logged_ = false;
    if (!viewer_reports_)
    {
        viewer_reports_ = true;
        LOG(INFO)
            << "The viewer reports what it has received: frames wait while more is on its way "
               "than its link carries in "
            << (ViewerInFlight::kReportIntervalUs +
                ViewerInFlight::kIntervalsAhead * pace_.intervalUs()) /
                   1000
            << " ms";
    }
    // The queue may have drained while too much was in flight, in which case onQueueDrained did
    // nothing; this report then has to resume the frames.
    if (holding_back_ && channel_->queuedBytes() <= pace_.catchUpAt() && inFlightHasRoom())
        on_caught_up_();
}

void ViewerFlowControl::onQueueDrained()
{
    if (inFlightHasRoom())
        on_caught_up_();
}

void ViewerFlowControl::holdBack(const base::Region& changed)
{
    // Setting the flag here also skips the falls-behind message below.
    if (!holding_back_ && in_flight_.quiet(base::steadyMicroseconds()))
    {
        if (!quiet_logged_)
        {
            LOG(INFO) << "The viewer has not reported what it received for a while ("
                      << in_flight_.bytesInFlight()
                      << " bytes on the way): frames held back until it does (one every "
                      << ViewerInFlight::kProbeIntervalUs / 1000 << " ms), then the present";
            quiet_logged_ = true;
        }
        holding_back_ = true;
    }
    if (!holding_back_)
    {
        LOG(INFO) << "The viewer falls behind (" << channel_->queuedBytes()
                  << " bytes wait for it, it takes " << static_cast<int64_t>(pace_.drainRate())
                  << " bytes per second; " << in_flight_.bytesInFlight()
                  << " bytes on the way, it reports " << static_cast<int64_t>(in_flight_.rate())
                  << " bytes per second): frames held back until it catches up";
        holding_back_ = true;
    }
    held_back_region_.addRegion(changed);
    ++frames_held_back_;
    // The callback captures this, so stop() must replace it before the object goes away.
    channel_->notifyWhenQueuedBelow(pace_.catchUpAt(), [this]() { onQueueDrained(); });
}

void ViewerFlowControl::addHeldBackRegion(const base::Size& size, base::Region* changed)
{
    if (!holding_back_)
        return;
    // The size may have shrunk since these changes were gathered, so parts outside it are cut off.
    held_back_region_.intersectWithRect(base::Rect::makeSize(size));
    changed->addRegion(held_back_region_);
}

void ViewerFlowControl::onFrameTaken()
{
    held_back_region_.clear();
    holding_back_ = false;
}

void ViewerFlowControl::stop()
{
    channel_->notifyWhenQueuedBelow(0, nullptr);
}

} // namespace host
