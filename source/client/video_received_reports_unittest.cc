#include "client/video_received_reports.h"

#include "base/message_loop/message_loop.h"
#include "base/test/test_loop.h"
#include "proto/desktop.pb.h"

#include <gtest/gtest.h>

#include <vector>

namespace client {
namespace {

// Microseconds of a host clock that has run far longer than this one.
constexpr int64_t kHostClock = int64_t{1} << 50;

proto::VideoPacket packet(int64_t captured)
{
    proto::VideoPacket result;
    if (captured != 0)
        result.mutable_times()->set_captured(captured);
    return result;
}

// The host hears which video the viewer has taken, by the capture time its packets carry: the
// first at once, a burst as one report of its last packet, the last packet before a pause too;
// a host whose packets carry no times hears nothing.
TEST(VideoReceivedReportsTest, AFewTimesASecondTheLastPacketToo)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    std::vector<int64_t> reported;
    VideoReceivedReports reports(loop.taskRunner(), [&](const proto::DesktopExtension& report) {
        EXPECT_EQ(report.name(), "video_received");
        proto::VideoReceived received;
        ASSERT_TRUE(received.ParseFromString(report.data()));
        reported.push_back(received.captured());
    });

    reports.onPacket(packet(0));
    base::test::runLoopFor(2 * VideoReceivedReports::kInterval);
    EXPECT_TRUE(reported.empty());

    constexpr int kBurst = 8;
    for (int i = 1; i <= kBurst; ++i)
        reports.onPacket(packet(kHostClock + i));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], kHostClock + 1);

    base::test::runLoopFor(VideoReceivedReports::kInterval / 2);
    EXPECT_EQ(reported.size(), 1u) << "a second report within the interval";
    base::test::runLoopFor(VideoReceivedReports::kInterval);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1], kHostClock + kBurst);

    // Nothing new: nothing more.
    base::test::runLoopFor(2 * VideoReceivedReports::kInterval);
    EXPECT_EQ(reported.size(), 2u);
    // After a pause the next packet goes at once.
    reports.onPacket(packet(kHostClock + 100));
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported[2], kHostClock + 100);
}

} // namespace
} // namespace client
