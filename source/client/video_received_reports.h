#ifndef CLIENT_VIDEO_RECEIVED_REPORTS_H
#define CLIENT_VIDEO_RECEIVED_REPORTS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {
class TaskRunner;
class WaitableTimer;
} // namespace base

namespace proto {
class DesktopExtension;
class VideoPacket;
} // namespace proto

namespace client {

// The viewer's word to the host of the video it has taken off the link: the capture time of the
// last video packet (the "video_received" extension), a few times a second at most. The host keeps
// what is on its way to the viewer within what the link carries by it, so that a slow link shows
// the present. A host whose packets carry no capture time gets no report; the last packet before
// a pause is reported too, as the host may wait for that word before it sends again. Before the
// session's first frame the viewer says once that reports will come (a report of no packet), so
// that the host keeps what it sends within a few frames until the reports show the link: a host
// that does not know the extension logs that word and goes on.
//
// Lives on the thread of |task_runner|.
class VideoReceivedReports
{
public:
    // How often a report goes at most.
    static constexpr std::chrono::milliseconds kInterval{200};

    using Send = std::function<void(const proto::DesktopExtension& report)>;

    VideoReceivedReports(std::shared_ptr<base::TaskRunner> task_runner, Send send);
    ~VideoReceivedReports();

    // Tells the host that reports will come; once, with the session's first configuration.
    void announce();
    // |packet| was taken off the link (and decoded, or found not to decode).
    void onPacket(const proto::VideoPacket& packet);

private:
    void report();

    std::shared_ptr<base::TaskRunner> task_runner_;
    Send send_;
    std::unique_ptr<base::WaitableTimer> timer_;
    // A report is due when the timer fires.
    bool report_pending_ = false;
    int64_t last_captured_ = 0;
    int64_t reported_captured_ = 0;
    std::chrono::steady_clock::time_point last_report_;

    VideoReceivedReports(const VideoReceivedReports&) = delete;
    VideoReceivedReports& operator=(const VideoReceivedReports&) = delete;
};

} // namespace client

#endif // CLIENT_VIDEO_RECEIVED_REPORTS_H
