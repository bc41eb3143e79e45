// Viewers that read their connection slowly, or not at all. The host is made of the service's own
// pieces (the desktop agent host starts the fake desktop agent, whose known picture changes
// a band of rows in every frame; the desktop client sessions encode it), its viewers reach it
// through the TLS test relay, and the relay keeps little for an end that does not read, as a
// relay of bounded memory does, so a slow reader slows its sender down through TCP. The slow
// viewer is a bare TLS WebSocket client that takes a few bytes at a time from its socket.

#include "base/codec/video_decoder_zstd.h"
#include "base/desktop/frame_simple.h"
#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/network_channel.h"
#include "base/net/test/recording_listener.h"
#include "base/net/test/test_relay.h"
#include "base/steady_time.h"
#include "base/test/log_capture.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "host/service/client_session_desktop.h"
#include "host/service/test/agent_test_environment.h"
#include "host/shared/test/fake_desktop_frames.h"
#include "host/service/test/in_process_host_end.h"
#include "host/shared/test/relay_end.h"
#include "host/shared/test/test_viewer.h"
#include "host/service/test/service_test_util.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using base::test::TestRelay;
using test::AgentTestEnvironment;
using test::TestViewer;

constexpr std::chrono::seconds kSlowViewerTimeout{30};

// What the slow viewer reads while it lags: far below the fake agent's ~1 MB a second.
constexpr size_t kSlowBytesPerSecond = size_t{100} * 1024;
// Bytes the relay keeps for an end that does not read, and the size of its socket buffers.
constexpr size_t kRelayWindow = size_t{64} * 1024;
// How long the slow viewer reads slowly: long enough for a host that sent every frame to queue
// several megabytes for it.
constexpr std::chrono::seconds kSlowPhase{4};
// Before it: the burst of the whole picture that a new viewer brings every viewer has passed.
constexpr std::chrono::seconds kSettleTime{1};
// A frame queued toward the slow viewer behind bytes it has not read yet waits for them at its
// pace: one of its reads of 2 KB takes 20 ms, a frame's band some 600 ms. A send time written as
// the frame is queued shows no wait at all. How long the longest wait is depends on how many
// frames the fake agent makes: on two loaded cores it makes fewer, and the host, holding frames
// back until little waits, queues them behind less (91 ms was seen so, beside 200 ms and more on
// idle cores); the figure only tells a wait from none.
constexpr std::chrono::milliseconds kSlowSendWait{20};
// Frames the host has handed to the fast viewer's session but the viewer has not decoded yet
// when the frames are counted: what its own pace lets wait (a frame or two) and what the relay's
// window and the sockets hold (a frame or two of the agent's ~60 KB).
constexpr size_t kFramesOnTheWay = 4;
// Besides the frames, sound and cursor messages may wait for a viewer.
constexpr size_t kOtherMessagesBytes = size_t{64} * 1024;

constexpr int32_t kFrameWidth = test::kDefaultFrameWidth;
constexpr int32_t kFrameHeight = test::kDefaultFrameHeight;
constexpr int32_t kDirtyRows = test::kDefaultDirtyRows;

using test::newConnectionId;

uint32_t colourAt(const base::Frame& picture, int32_t x, int32_t y)
{
    uint32_t value;
    std::memcpy(&value, picture.frameDataAtPos(base::Point(x, y)), sizeof(value));
    return value & 0x00FFFFFFu;
}

// The colour frame |number| paints at (x, y).
uint32_t patternColour(int32_t x, int32_t y, uint64_t number)
{
    return test::patternPixel(x, y, number) & 0x00FFFFFFu;
}

// The number of the fake agent's frame that painted pixel (x, y) with |colour|: the pattern is
// the pixel's own hash xor the number times 97, and 97 is odd, so it has an inverse modulo 2^24.
uint64_t painterOf(uint32_t colour, int32_t x, int32_t y)
{
    const uint32_t own = patternColour(x, y, 0);
    uint32_t inverse = 97;
    for (int i = 0; i < 5; ++i)
        inverse *= 2 - 97 * inverse;
    return ((colour ^ own) * inverse) & 0x00FFFFFFu;
}

// The frame whose band holds row |y| in the picture of frame |number|.
uint64_t lastPainter(int32_t y, uint64_t number)
{
    const int32_t bands = kFrameHeight / kDirtyRows;
    for (uint64_t k = number; k >= 1 && k + bands > number; --k)
    {
        if (test::changedRect(k, kFrameWidth, kFrameHeight, kDirtyRows).contains(0, y))
            return k;
    }
    return 0;
}

// What a viewer's decoded picture shows: the screen as it was after one frame of the agent,
// or not (a stale band, a wrong pixel).
struct PictureCheck
{
    uint64_t number = 0;
    bool exact = false;
    std::string error;
};

// |every_pixel| false: only the number, from one pixel of each row.
PictureCheck checkPicture(const base::Frame& picture, bool every_pixel = true)
{
    PictureCheck check;
    if (picture.size() != base::Size(kFrameWidth, kFrameHeight))
    {
        check.error = "a picture of another size";
        return check;
    }
    // Past the stamp, which does not survive the encoding whole.
    constexpr int32_t kProbeX = test::kStampRect.right() + 4;
    for (int32_t y = 0; y < kFrameHeight; ++y)
        check.number = std::max(check.number, painterOf(colourAt(picture, kProbeX, y), kProbeX, y));
    if (!every_pixel)
    {
        check.exact = true;
        return check;
    }

    for (int32_t y = 0; y < kFrameHeight; ++y)
    {
        const uint64_t painter = lastPainter(y, check.number);
        for (int32_t x = y == 0 ? test::kStampRect.right() : 0; x < kFrameWidth; ++x)
        {
            if (colourAt(picture, x, y) != patternColour(x, y, painter))
            {
                check.error = "row " + std::to_string(y) + " is not that of frame " +
                              std::to_string(painter) + " in the picture of frame " +
                              std::to_string(check.number);
                return check;
            }
        }
    }
    check.exact = true;
    return check;
}

// A viewer that reads its connection at a set pace, on a thread of its own with blocking I/O:
// a bare TLS WebSocket client that registers with the relay, answers the host's configuration
// request with zstd and decodes what it gets. Rate 0 reads nothing at all.
class ThrottledViewer
{
public:
    static constexpr size_t kUnlimited = SIZE_MAX;

    struct Seen
    {
        size_t messages = 0;
        size_t packets = 0;
        size_t largest_message = 0;
        uint64_t last_number = 0;
        // The longest a packet waited in the host's queue toward this viewer, by its times.
        std::chrono::microseconds longest_send_wait{0};
        bool all_exact = true;
        std::string first_error;
    };

    ThrottledViewer(uint16_t port, proto::Request request, size_t bytes_per_second)
        : port_(port), request_(std::move(request)), rate_(bytes_per_second)
    {
        request_.set_peer_role(proto::Request::VIEWER);
    }

    ~ThrottledViewer()
    {
        stop_ = true;
        // Ends a read that waits on the socket.
        if (const int fd = fd_.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
    }

    // Starts the thread and waits for the relay's answer to the registration.
    bool start()
    {
        thread_ = std::thread([this]() { run(); });
        return base::test::runLoopUntil([this]() { return registered_.load() || ended_.load(); },
                                        kSlowViewerTimeout) &&
               registered_;
    }

    void setRate(size_t bytes_per_second) { rate_ = bytes_per_second; }

    Seen seen() const
    {
        std::scoped_lock lock(lock_);
        return seen_;
    }

private:
    // Reads are made in this many slices a second.
    static constexpr int kSlicesPerSecond = 50;
    // What one read takes at most when the pace is not limited.
    static constexpr size_t kUnlimitedSlice = size_t{1024} * 1024;
    // Small, so that what the viewer does not read stays in the relay's hands, not in its own.
    static constexpr int kReceiveBuffer = 16 * 1024;

    void run()
    {
        try
        {
            asio::io_context io_context;
            asio::ssl::context tls(asio::ssl::context::tls_client);
            tls.set_verify_mode(asio::ssl::verify_none);
            beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws(io_context, tls);

            asio::ip::tcp::socket& socket = beast::get_lowest_layer(ws);
            socket.open(asio::ip::tcp::v4());
            socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer));
            socket.connect({asio::ip::make_address("127.0.0.1"), port_});
            fd_ = socket.native_handle();

            ws.next_layer().handshake(asio::ssl::stream_base::client);
            ws.handshake("localhost", "/rm");
            ws.binary(true);
            ws.write(asio::buffer(request_.SerializeAsString()));
            beast::flat_buffer buffer;
            ws.read(buffer);
            registered_ = true;

            base::VideoDecoderZstd decoder;
            std::unique_ptr<base::Frame> picture;
            std::string message;
            while (!stop_)
            {
                const size_t rate = rate_;
                if (rate == 0)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kSlicesPerSecond));
                    continue;
                }
                buffer.consume(buffer.size());
                const size_t slice = rate == kUnlimited
                                         ? kUnlimitedSlice
                                         : std::max<size_t>(rate / kSlicesPerSecond, 1);
                ws.read_some(buffer, slice);
                message.append(static_cast<const char*>(buffer.data().data()), buffer.size());
                if (rate != kUnlimited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kSlicesPerSecond));
                if (!ws.is_message_done())
                    continue;

                proto::HostToClient host_message;
                const bool parsed = host_message.ParseFromString(message);
                const size_t size = message.size();
                message.clear();

                if (parsed && host_message.has_config_request())
                    ws.write(asio::buffer(
                        test::configMessage(proto::VIDEO_ENCODING_ZSTD).SerializeAsString()));

                PictureCheck check;
                const bool video = parsed && host_message.has_video_packet();
                if (video)
                {
                    const proto::VideoPacket& packet = host_message.video_packet();
                    if (packet.has_format())
                    {
                        const proto::Rect& rect = packet.format().screen_rect();
                        picture = base::FrameSimple::create(base::Size(rect.width(), rect.height()),
                                                            base::PixelFormat::ARGB());
                    }
                    if (picture && decoder.decode(packet, picture.get()))
                        check = checkPicture(*picture);
                    else
                        check.error = "a packet that does not decode";
                }

                std::scoped_lock lock(lock_);
                ++seen_.messages;
                seen_.largest_message = std::max(seen_.largest_message, size);
                if (!parsed)
                {
                    seen_.all_exact = false;
                    seen_.first_error = "a message that does not parse";
                }
                if (!video)
                    continue;
                ++seen_.packets;
                seen_.last_number = check.number;
                const proto::FrameTimes& times = host_message.video_packet().times();
                seen_.longest_send_wait =
                    std::max(seen_.longest_send_wait,
                             std::chrono::microseconds(times.sent() - times.queued()));
                if (!check.exact && seen_.all_exact)
                {
                    seen_.all_exact = false;
                    seen_.first_error = check.error;
                }
            }
        }
        catch (const std::exception&)
        {
            // The connection ended: the host or the relay closed it, or the test is over.
        }
        ended_ = true;
    }

    const uint16_t port_;
    proto::Request request_;
    std::atomic<size_t> rate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> registered_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> fd_{-1};
    std::thread thread_;

    mutable std::mutex lock_;
    Seen seen_;
};

class SlowViewerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(environment_.isReady());
        TestRelay::Options options;
        options.forward_window_bytes = kRelayWindow;
        relay_ = base::test::startTlsRelay(options);
        ASSERT_TRUE(relay_);
    }

    // An offer of a new connection for a desktop viewer.
    proto::ConnectionOffer newOffer()
    {
        proto::ConnectionOffer offer = relay_->offerFor(newConnectionId());
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.set_peer_name("Viewer");
        return offer;
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    AgentTestEnvironment environment_;
    std::unique_ptr<TestRelay> relay_;
};

// A slow viewer's frames are held back while too much waits for it: the host's queue toward it
// stays under the limit plus one frame, while a viewer that keeps up gets every frame of the
// agent, none held back. Every picture the slow viewer gets is the screen of one moment, and
// once it reads at full speed it catches up with the screen.
TEST_F(SlowViewerTest, ASlowViewerGetsFewerFresherFramesAndOthersEveryFrame)
{
    test::InProcessHostEnd host(loop_.taskRunner(), AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(host.start());

    const proto::ConnectionOffer fast_offer = newOffer();
    const std::string fast_id = base::connectionIdToString(fast_offer.request().connection_id());
    ASSERT_TRUE(host.offer(fast_offer));
    TestViewer fast(loop_.taskRunner());
    std::vector<PictureCheck> fast_pictures;
    // Every pixel of every fourth picture: the checks must not make the viewer slow.
    fast.on_picture = [&](const base::Frame& picture) {
        fast_pictures.push_back(checkPicture(picture, fast_pictures.size() % 4 == 0));
    };
    ASSERT_TRUE(fast.connect(fast_offer));
    fast.configure(proto::VIDEO_ENCODING_ZSTD);
    ASSERT_TRUE(fast.waitForPackets(5));

    const proto::ConnectionOffer slow_offer = newOffer();
    const std::string slow_id = base::connectionIdToString(slow_offer.request().connection_id());
    ASSERT_TRUE(host.offer(slow_offer));
    ThrottledViewer slow(relay_->port(), slow_offer.request(), kSlowBytesPerSecond);
    ASSERT_TRUE(slow.start());

    size_t most_queued = 0;
    const size_t fast_held_back_before = host.framesHeldBack(fast_id);
    // The new viewer's configuration replays the whole picture to every viewer: a burst that
    // may keep the fast viewer's link busy for a few frames, which it then gets merged.
    size_t settled = 0;
    size_t host_frames_settled = 0;
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < begin + kSettleTime + kSlowPhase)
    {
        base::test::runLoopFor(std::chrono::milliseconds(20));
        most_queued = std::max(most_queued, host.queuedBytes(slow_id));
        if (std::chrono::steady_clock::now() < begin + kSettleTime)
        {
            settled = fast_pictures.size();
            host_frames_settled = host.agentFrameCount();
        }
    }
    const size_t steady_end = fast_pictures.size();
    const size_t host_frames = host.agentFrameCount() - host_frames_settled;
    const size_t fast_held_back = host.framesHeldBack(fast_id) - fast_held_back_before;
    const size_t slow_packets = slow.seen().packets;
    const size_t fast_packets = fast.packets().size();

    // Full speed: the viewer takes what waits for it and then sees the screen as it is.
    const uint64_t screen_at_resume = fast_pictures.back().number;
    slow.setRate(ThrottledViewer::kUnlimited);
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() { return slow.seen().last_number >= screen_at_resume; }, kSlowViewerTimeout))
        << "the slow viewer never caught up; it shows frame " << slow.seen().last_number;

    const ThrottledViewer::Seen seen = slow.seen();
    EXPECT_TRUE(seen.all_exact) << seen.first_error;
    most_queued = std::max(most_queued, host.peakQueuedBytes(slow_id));
    EXPECT_LE(most_queued,
              ViewerPace::kMaxQueuedFrameBytes + seen.largest_message + kOtherMessagesBytes)
        << "largest message " << seen.largest_message;
    EXPECT_LT(slow_packets * 4, fast_packets)
        << "the slow viewer got " << slow_packets << " frames, the fast one " << fast_packets;
    // What waited for it shows in the frames' times: the host wrote each one's send time as its
    // write began, not as it was queued.
    EXPECT_GT(seen.longest_send_wait, kSlowSendWait);

    // The viewer that keeps up: exact pictures throughout, and while the slow viewer lags every
    // frame the host had, in order. A frame it misses was held back for its own queue, never for
    // the slow viewer's: on a loaded machine this process itself may read too slowly for a while.
    // The frames are counted as the host had them, not by the agent's numbers: on a loaded
    // machine the agent's frames also merge before they reach the host, for every viewer alike.
    // (How its latency compares with a run without the slow viewer is for the benchmarks: on a
    // machine shared with other tests the figure says more about the load.)
    for (size_t i = 0; i < fast_pictures.size(); ++i)
        ASSERT_TRUE(fast_pictures[i].exact) << i << ": " << fast_pictures[i].error;
    ASSERT_GT(steady_end, settled + 10) << "the fast viewer hardly got frames";
    for (size_t i = settled + 1; i < steady_end; ++i)
    {
        // A configuration that comes late replays the picture: a frame may come twice.
        ASSERT_GE(fast_pictures[i].number, fast_pictures[i - 1].number);
    }
    const size_t fast_got = steady_end - settled;
    EXPECT_LE(host_frames, fast_got + fast_held_back + kFramesOnTheWay)
        << "the host had " << host_frames << " frames, the fast viewer got " << fast_got << " and "
        << fast_held_back << " were held back for it";
}

// Every frame a viewer gets carries its times on the host: the agent had it, it was encoded,
// queued, written, in that order; each frame's no earlier than the one before, and written before
// the viewer had it (the agent, the host's pieces and the viewer run on this machine, whose steady
// clock they share).
TEST_F(SlowViewerTest, EveryFrameCarriesItsTimesInOrder)
{
    test::InProcessHostEnd host(loop_.taskRunner(), AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(host.start());
    const proto::ConnectionOffer offer = newOffer();
    ASSERT_TRUE(host.offer(offer));
    TestViewer viewer(loop_.taskRunner());
    ASSERT_TRUE(viewer.connect(offer));
    viewer.configure(proto::VIDEO_ENCODING_ZSTD);
    ASSERT_TRUE(viewer.waitForPackets(20));

    proto::FrameTimes last;
    size_t waited = 0;
    for (size_t i = 0; i < viewer.packets().size(); ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_TRUE(viewer.packets()[i].has_times());
        const proto::FrameTimes& times = viewer.packets()[i].times();
        EXPECT_GT(times.captured(), 0);
        EXPECT_LE(times.captured(), times.encoded());
        EXPECT_LE(times.encoded(), times.queued());
        EXPECT_LE(times.queued(), times.sent());
        EXPECT_LE(times.sent(), base::steadyMicroseconds(viewer.arrivals()[i]));
        EXPECT_GE(times.captured(), last.captured());
        EXPECT_GE(times.sent(), last.sent());
        if (times.sent() > times.queued())
            ++waited;
        last = times;
    }
    // The writer begins a message a task after it was queued at the earliest.
    EXPECT_GT(waited, 0u) << "no packet has a send time of its own";
}

// A peer that never reads is dropped once the channel's queue toward it would pass its cap,
// with a log line saying so.
TEST_F(SlowViewerTest, APeerThatNeverReadsIsDroppedAtTheQueueCap)
{
    constexpr size_t kMessageBytes = size_t{1024} * 1024;
    constexpr size_t kMaxMessages = 2 * base::NetworkChannel::kMaxQueuedBytes / kMessageBytes;

    proto::ConnectionOffer offer = newOffer();
    test::RelayEnd host_end(loop_.taskRunner());
    ASSERT_TRUE(host_end.connect(offer));
    ThrottledViewer viewer(relay_->port(), offer.request(), /* bytes_per_second= */ 0);
    ASSERT_TRUE(viewer.start());

    base::test::LogCapture log;
    std::shared_ptr<base::NetworkChannel> channel = host_end.takeChannel();
    base::test::RecordingListener listener;
    channel->setListener(&listener);
    channel->resume();

    size_t sent = 0;
    size_t most_queued = 0;
    while (listener.disconnect_count == 0 && sent < kMaxMessages)
    {
        channel->send(base::ByteArray(kMessageBytes, 0x5A));
        ++sent;
        most_queued = std::max(most_queued, channel->queuedBytes());
        // The writer gets its turn between two messages.
        base::test::runLoopFor(std::chrono::milliseconds(5));
    }

    ASSERT_EQ(listener.disconnect_count, 1) << "still connected after " << sent << " MiB";
    EXPECT_EQ(listener.last_error, base::NetworkChannel::SOCKET_TIMEOUT);
    EXPECT_LE(most_queued, base::NetworkChannel::kMaxQueuedBytes);
    // The cap, not something else, ended it: the peer took almost nothing.
    EXPECT_GE(sent * kMessageBytes, base::NetworkChannel::kMaxQueuedBytes);
    EXPECT_TRUE(log.contains("does not read"));

    // Later sends are dropped at once.
    const size_t queued = channel->queuedBytes();
    channel->send(base::ByteArray(kMessageBytes, 0x5A));
    EXPECT_EQ(channel->queuedBytes(), queued);
}

} // namespace
} // namespace host
