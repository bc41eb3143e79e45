/*
 * Limits how often the viewer reports the capture time of the last video packet. onPacket()
 * reports at once when kInterval has passed since the last report, and otherwise starts one timer
 * that reports whatever is newest when it fires.
 */
#include "client/video_received_reports.h"

#include "base/threading/waitable_timer.h"
#include "proto/desktop.pb.h"
#include "proto/desktop_extension_names.h"

namespace client {

VideoReceivedReports::VideoReceivedReports(std::shared_ptr<base::TaskRunner> task_runner, Send send)
    : task_runner_(std::move(task_runner)), send_(std::move(send))
{}

VideoReceivedReports::~VideoReceivedReports() = default;

void VideoReceivedReports::announce()
{
    proto::DesktopExtension extension;
    extension.set_name(proto::kVideoReceivedExtension);
    // A default message, so its capture time is 0. last_report_ stays untouched, so this word does
    // not delay the first real report.
    proto::VideoReceived().SerializeToString(extension.mutable_data());
    send_(extension);
}

void VideoReceivedReports::onPacket(const proto::VideoPacket& packet)
{
    if (!packet.has_times() || packet.times().captured() == 0)
        return;
    // Stored even while a report is pending, so the timer sends the newest time.
    last_captured_ = packet.times().captured();
    if (report_pending_)
        return;

    const auto since_last = std::chrono::steady_clock::now() - last_report_;
    if (since_last >= kInterval)
    {
        report();
        return;
    }
    if (!timer_)
        timer_ =
            std::make_unique<base::WaitableTimer>(base::WaitableTimer::SINGLE_SHOT, task_runner_);
    report_pending_ = true;
    // Rounded up so as not to fire early: after 150.3 ms the remaining 49.7 ms become 50.
    timer_->start(std::chrono::ceil<std::chrono::milliseconds>(kInterval - since_last), [this]() {
        report_pending_ = false;
        report();
    });
}

void VideoReceivedReports::report()
{
    if (last_captured_ == reported_captured_)
        return;
    proto::VideoReceived received;
    received.set_captured(last_captured_);
    proto::DesktopExtension extension;
    extension.set_name(proto::kVideoReceivedExtension);
    received.SerializeToString(extension.mutable_data());
    reported_captured_ = last_captured_;
    last_report_ = std::chrono::steady_clock::now();
    send_(extension);
}

} // namespace client
