#include "host/service/viewer_flow_control.h"

#include "base/desktop/rect.h"
#include "base/logging.h"
#include "base/net/network_channel.h"
#include "base/steady_time.h"

namespace host {

ViewerFlowControl::ViewerFlowControl(base::NetworkChannel* channel,
                                     std::chrono::microseconds capture_interval,
                                     std::function<void()> on_caught_up)
    : channel_(channel), on_caught_up_(std::move(on_caught_up)), pace_(capture_interval.count())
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
    const size_t limit = holding_back_ ? pace_.catchUpAt() : pace_.holdBackAbove(last_frame_bytes_);
    return queued <= limit;
}

void ViewerFlowControl::holdBack(const base::Region& changed)
{
    if (!holding_back_)
    {
        LOG(INFO) << "The viewer falls behind (" << channel_->queuedBytes()
                  << " bytes wait for it, it takes " << static_cast<int64_t>(pace_.drainRate())
                  << " bytes per second): frames held back until it catches up";
        holding_back_ = true;
    }
    held_back_region_.addRegion(changed);
    ++frames_held_back_;
    channel_->notifyWhenQueuedBelow(pace_.catchUpAt(), on_caught_up_);
}

void ViewerFlowControl::addHeldBackRegion(const base::Size& size, base::Region* changed)
{
    if (!holding_back_)
        return;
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
