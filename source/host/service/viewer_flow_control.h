#ifndef HOST_VIEWER_FLOW_CONTROL_H
#define HOST_VIEWER_FLOW_CONTROL_H

#include "base/desktop/region.h"
#include "host/service/viewer_in_flight.h"
#include "host/service/viewer_pace.h"

#include <chrono>
#include <cstddef>
#include <functional>

namespace base {
class NetworkChannel;
class Size;
} // namespace base

namespace host {

// The flow of frames to one viewer over its connection. While more waits for the viewer than it
// drains in two capture intervals (ViewerPace), frames are not sent to it and their changed
// region is kept; once what waits has drained to one interval's worth, the owner is called to
// send one frame of the latest picture with that region. A slow viewer gets fewer and fresher
// frames, never stale ones, and costs the others nothing.
//
// A viewer that reports what it has received (ViewerInFlight) is also held back while more is on
// its way than its link carries in a target time, wherever on the way that waits (a relay's
// buffers the host's queue cannot show), and while it has gone quiet; its report then brings the
// frame that catches up.
//
// Lives on the thread of the connection, which must outlive it; the notice of a caught-up viewer
// is cancelled when it goes.
class ViewerFlowControl
{
public:
    // |channel|: the viewer's connection; |capture_interval|: the time between two captures;
    // |on_caught_up|: called on the connection's thread once a held-back viewer has caught up.
    ViewerFlowControl(base::NetworkChannel* channel, std::chrono::microseconds capture_interval,
                      std::function<void()> on_caught_up);
    ~ViewerFlowControl();

    // Samples the viewer's pace; true when a frame may be sent now, false when it is to be held
    // back.
    bool mayQueueFrame();
    // Keeps the changed region of a frame held back for the next frame sent, and waits for the
    // viewer to catch up.
    void holdBack(const base::Region& changed);
    // Adds to |changed| the region held back so far, within a frame of |size| (frames held back
    // may have been of another size); nothing when no frame is held back.
    void addHeldBackRegion(const base::Size& size, base::Region* changed);
    // A frame with the region held back is on its way: frames flow again.
    void onFrameTaken();
    // A frame of |bytes|, of the picture captured at |captured|, was queued: a burst may always
    // leave one frame waiting.
    void onFrameQueued(size_t bytes, int64_t captured);
    // The viewer reports that it has decoded the frame of the picture captured at |captured|;
    // a held-back viewer for whom there is room now gets the frame that catches up. A report of
    // no picture (0) says that reports will come.
    void onViewerReport(int64_t captured);
    // No more notices: the session has stopped.
    void stop();

    bool holdingBack() const { return holding_back_; }
    // Frames not sent because too much waited (their changed region went with a later frame).
    size_t framesHeldBack() const { return frames_held_back_; }

private:
    // Whether what is on the way to a viewer that reports leaves room for a frame now.
    bool inFlightHasRoom() const;
    // What waits in the host's queue has drained: the frame that catches up goes when the
    // viewer's reports leave room for it, else at the report that does.
    void onQueueDrained();

    base::NetworkChannel* const channel_;
    std::function<void()> on_caught_up_;
    ViewerPace pace_;
    ViewerInFlight in_flight_;
    bool viewer_reports_ = false;
    size_t last_frame_bytes_ = 0;
    // The changed region of the frames held back, and whether frames are held back; then the
    // next frame goes only once what waits has drained to the pace's catch-up mark.
    base::Region held_back_region_;
    bool holding_back_ = false;
    size_t frames_held_back_ = 0;
    // The viewer's quiet spell has been logged: its probes do not log it again until it reports.
    bool quiet_logged_ = false;

    ViewerFlowControl(const ViewerFlowControl&) = delete;
    ViewerFlowControl& operator=(const ViewerFlowControl&) = delete;
};

} // namespace host

#endif // HOST_VIEWER_FLOW_CONTROL_H
