// Frames to a remote viewer: 1920 × 1080 screen content, 5 % of the rows changed each time,
// handed to a desktop client session, which scales (at 100 %), encodes in VP8 and sends them
// through the TLS test relay to a viewer played by the benchmark. The baseline does the same
// work by hand in the same run: a scaler, a bare VP8 encoder, the same message serialized and
// sent on a bare network channel through the same relay. One frame is in flight at a time;
// a frame counts when the viewer has received its packet. The two paths take turns frame by
// frame. Throughput (frames per second while busy) and the median latency (from the hand-over
// to the reception) are compared.

#include "base/codec/scale_reducer.h"
#include "base/codec/video_encoder_vpx.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/memory/local_shared_ptr.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/task_runner.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "host/service/client_session_desktop.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_session_proxy.h"
#include "host/shared/message_serialization.h"
#include "host/shared/test/relay_end.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr base::Size kSize(1920, 1080);
// 5 % of the rows.
constexpr int32_t kDirtyRows = 54;
constexpr int kFramesPerRound = 20;
constexpr int64_t kRounds = 3;
// The first frames carry the whole picture; they are not measured.
constexpr int kWarmUpFrames = 3;
constexpr std::chrono::seconds kTimeout{30};

base::test::TestRelay* g_relay = nullptr;
bench::Samples g_rates;
bench::Samples g_latencies_us;

std::string newConnectionId()
{
    return base::Uuid::fromString(base::Uuid::generate().toString());
}

// The captured screen: a picture whose next band of rows changes for every frame.
class Screen
{
public:
    Screen() : corpus_(kSize), frame_(base::FrameSimple::create(kSize, base::PixelFormat::ARGB()))
    {
        corpus_.render(0, frame_->frameData(), frame_->stride());
        next_ = corpus_.picture(1);
        frame_->updatedRegion()->addRect(base::Rect::makeSize(kSize));
    }

    base::Frame* frame() { return frame_.get(); }

    // Changes the next band and marks it as the frame's changed region.
    void change()
    {
        const int32_t top = (band_++ * kDirtyRows) % (kSize.height() - kDirtyRows);
        const int32_t stride = kSize.width() * 4;
        for (int32_t y = top; y < top + kDirtyRows; ++y)
        {
            uint8_t* row = frame_->frameDataAtPos(base::Point(0, y));
            // Alternate between two pictures, so that every band really changes.
            const uint8_t* source = next_.data() + static_cast<size_t>(y) * stride;
            if (band_ % 2 == 0)
                for (int32_t x = 0; x < stride; ++x)
                    row[x] = static_cast<uint8_t>(source[x] ^ 0x20);
            else
                std::memcpy(row, source, static_cast<size_t>(stride));
        }
        frame_->updatedRegion()->clear();
        frame_->updatedRegion()->addRect(base::Rect::makeLTRB(0, top, kSize.width(), top + kDirtyRows));
    }

private:
    base::test::ScreenCorpus corpus_;
    std::unique_ptr<base::Frame> frame_;
    std::vector<uint8_t> next_;
    int band_ = 0;
};

// The receiving viewer: counts video packets and notes when each came.
struct Viewer
{
    std::deque<std::chrono::steady_clock::time_point> sent;
    std::vector<double> latencies_us;
    int received = 0;
    bool measure = false;

    void onMessage(const base::ByteArray& buffer)
    {
        proto::HostToClient message;
        if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())) ||
            !message.has_video_packet() || sent.empty())
            return;
        const auto now = std::chrono::steady_clock::now();
        if (measure)
            latencies_us.push_back(
                std::chrono::duration<double, std::micro>(now - sent.front()).count());
        sent.pop_front();
        ++received;
    }
};

// The two ends of one relay connection.
struct Connection
{
    std::unique_ptr<host::test::RelayEnd> host;
    std::unique_ptr<host::test::RelayEnd> viewer;

    bool open(const std::shared_ptr<base::TaskRunner>& task_runner)
    {
        const proto::ConnectionOffer offer = g_relay->offerFor(newConnectionId());
        host = std::make_unique<host::test::RelayEnd>(task_runner);
        viewer = std::make_unique<host::test::RelayEnd>(task_runner);
        return host->connect(offer) && viewer->connect(offer);
    }
};

// The measured sender: a desktop client session configured for VP8 at 100 %.
class SessionSender : public host::ClientSession::Delegate
{
public:
    bool start(std::shared_ptr<base::NetworkChannel> channel, host::test::RelayEnd* viewer,
               const std::shared_ptr<base::TaskRunner>& task_runner)
    {
        session_ = std::make_unique<host::ClientSessionDesktop>(
            proto::SESSION_TYPE_DESKTOP_MANAGE, "bench", "", "viewer", std::move(channel),
            task_runner);
        session_->setDesktopSessionProxy(desktop_proxy_);
        session_->setClipboardSessionProxy(clipboard_proxy_);
        session_->start(this);

        proto::ClientToHost config;
        config.mutable_config()->set_video_encoding(proto::VIDEO_ENCODING_VP8);
        config.mutable_config()->set_scale_factor(100);
        viewer->send(config);
        return base::test::runLoopUntil([this]() { return configured_; }, kTimeout);
    }

    void send(base::Frame* frame) { session_->encodeScreen(frame, nullptr); }

    void onClientSessionConfigured() override { configured_ = true; }
    void onClientSessionFinished() override {}
    void onClientSessionVideoRecording(const std::string&, bool) override {}
    void onClientSessionFileManager(const std::string&, const proto::ConnectionOffer&) override {}

    ~SessionSender() override
    {
        session_.reset();
        desktop_proxy_->detach();
        clipboard_proxy_->detach();
    }

private:
    base::local_shared_ptr<host::DesktopSessionProxy> desktop_proxy_ =
        base::make_local_shared<host::DesktopSessionProxy>();
    base::local_shared_ptr<host::ClipboardSessionProxy> clipboard_proxy_ =
        base::make_local_shared<host::ClipboardSessionProxy>();
    std::unique_ptr<host::ClientSessionDesktop> session_;
    bool configured_ = false;
};

// The baseline: the same scaler, encoder and message by hand on a bare channel.
class BareSender
{
public:
    bool start(std::shared_ptr<base::NetworkChannel> channel, host::test::RelayEnd*,
               const std::shared_ptr<base::TaskRunner>&)
    {
        channel_ = std::move(channel);
        channel_->resume();
        encoder_ = base::VideoEncoderVPX::createVP8();
        return encoder_ != nullptr;
    }

    void send(base::Frame* frame)
    {
        message_.Clear();
        const base::Frame* scaled = reducer_.scaleFrame(frame, 100);
        encoder_->encode(scaled, message_.mutable_video_packet());
        channel_->send(host::serializeMessage(message_));
    }

    ~BareSender()
    {
        channel_->setListener(nullptr);
        channel_->disconnect();
    }

private:
    std::shared_ptr<base::NetworkChannel> channel_;
    base::ScaleReducer reducer_;
    std::unique_ptr<base::VideoEncoder> encoder_;
    proto::HostToClient message_;
};

// One path from the hand-over of a frame to its reception by the viewer.
template <class Sender>
class Path
{
public:
    bool open(const std::shared_ptr<base::TaskRunner>& task_runner)
    {
        if (!connection_.open(task_runner))
            return false;
        connection_.viewer->on_message = [this](const base::ByteArray& buffer) {
            viewer_.onMessage(buffer);
        };
        connection_.viewer->listen();
        return sender_.start(connection_.host->takeChannel(), connection_.viewer.get(),
                             task_runner);
    }

    // Hands the current picture over, waits for it at the viewer, then changes the picture.
    bool sendFrame()
    {
        const int expected = viewer_.received + 1;
        const auto start = std::chrono::steady_clock::now();
        viewer_.sent.push_back(start);
        sender_.send(screen_.frame());
        if (!base::test::runLoopUntil([&]() { return viewer_.received >= expected; }, kTimeout))
            return false;
        if (viewer_.measure)
            busy_ += std::chrono::steady_clock::now() - start;
        screen_.change();
        return true;
    }

    void startMeasuring() { viewer_.measure = true; }
    std::chrono::duration<double> busy() const { return busy_; }
    const std::vector<double>& latencies() const { return viewer_.latencies_us; }

private:
    Connection connection_;
    Viewer viewer_;
    Sender sender_;
    Screen screen_;
    std::chrono::duration<double> busy_{0};
};

// Both paths side by side, frame for frame, taking turns at going first: a change in the
// machine's load touches both alike.
void BM_ClientSessionBesideBareEncoderAndChannel(benchmark::State& state)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    Path<SessionSender> session;
    Path<BareSender> bare;
    if (!session.open(loop.taskRunner()) || !bare.open(loop.taskRunner()))
    {
        state.SkipWithError("relay connection failed");
        return;
    }

    for (int i = 0; i < kWarmUpFrames; ++i)
    {
        if (!session.sendFrame() || !bare.sendFrame())
        {
            state.SkipWithError("no frames");
            return;
        }
    }
    session.startMeasuring();
    bare.startMeasuring();

    int turn = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kFramesPerRound; ++i, ++turn)
        {
            const bool sent = turn % 2 ? session.sendFrame() && bare.sendFrame()
                                       : bare.sendFrame() && session.sendFrame();
            if (!sent)
            {
                state.SkipWithError("frames lost");
                return;
            }
        }
    }

    const double frames = static_cast<double>(state.iterations() * kFramesPerRound);
    g_rates["session"].push_back(frames / session.busy().count());
    g_rates["bare"].push_back(frames / bare.busy().count());
    for (const auto& [name, path_latencies] :
         {std::pair{"session", &session.latencies()}, std::pair{"bare", &bare.latencies()}})
    {
        std::vector<double>& latencies = g_latencies_us[name];
        latencies.insert(latencies.end(), path_latencies->begin(), path_latencies->end());
    }
    state.SetItemsProcessed(static_cast<int64_t>(2 * frames));
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    base::test::TestRelay::Options options;
    options.cert_file = certificates.cert_file;
    options.key_file = certificates.key_file;
    base::test::TestRelay relay(options);
    if (!relay.start())
        return 1;
    g_relay = &relay;

    benchmark::RegisterBenchmark("BM_ClientSessionBesideBareEncoderAndChannel",
                                 BM_ClientSessionBesideBareEncoderAndChannel)
        ->Iterations(kRounds)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("1920x1080 frames, 5 %% of the rows changed, VP8 at 100 %% through the TLS test "
                "relay (%zu frames each, alternating)\n",
                g_latencies_us["session"].size());
    bench::printFigure("frames/s, session", bench::median(g_rates["session"]));
    bench::printFigure("frames/s, bare encoder and channel", bench::median(g_rates["bare"]));
    bench::printOverhead("throughput overhead, bare / session - 1", g_rates, "bare", "session",
                         0.15);
    bench::printFigure("p50 latency, session, us", bench::median(g_latencies_us["session"]));
    bench::printFigure("p50 latency, bare encoder and channel, us",
                       bench::median(g_latencies_us["bare"]));
    bench::printOverhead("p50 latency overhead, session / bare - 1", g_latencies_us, "session",
                         "bare", 0.15);
    g_relay = nullptr;
    return 0;
}
