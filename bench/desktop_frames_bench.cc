// Time from a video packet sent by the host to the VideoBufferUpdated notice at the desktop
// application, with the new picture in the block it maps: through the TLS test relay and a real
// Pallik, for 1920 x 1080 screen content changed as a whole. Beside it, in the same run, a bare
// decode of the same packet into a plain frame: the cost of the client engine's relay, session,
// shared frame and pipe on top of the decoding itself.
//
// The samples alternate between the two, so that a change in the machine's load touches both;
// the ratio is taken between their medians.

#include "base/codec/video_codecs.h"
#include "base/desktop/frame_aligned.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "client/test/fake_application.h"
#include "client/test/test_host_peer.h"
#include "media_bench_corpus.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

using proto::internal::ClientSessionControl;

constexpr int kPackets = 200;
// The client engine may add at most half of the bare decode's time.
constexpr double kGoal = 1.5;

struct Figures
{
    double client_ms = bench::kMissing;
    double bare_ms = bench::kMissing;
};

std::map<proto::VideoEncoding, Figures> g_figures;

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// One desktop session of Pallik against the test host, configured and reading.
class Session
{
public:
    bool start()
    {
        relay_ = base::test::startTlsRelay();
        if (!relay_)
            return false;
        client::test::FakeApplication::Options options;
        // The production log level: no INFO records.
        options.log_level = "1";
        if (!app_.start(options) || !app_.waitForConnection())
            return false;

        proto::ConnectionOffer offer = relay_->offerFor(std::string(16, '\x42'));
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        if (!host_.connect(offer))
            return false;
        app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
        app_.sendOffer(offer);
        if (!waitFor([](const proto::internal::ClientSessionToApp& message) {
                return message.common().client_session_state().server_connection_state().state() ==
                       proto::CONNECTION_STATE_RESPONSE_OK;
            }))
            return false;

        host_.requestConfig(0);
        proto::internal::AppToClientSession config;
        config.mutable_window_to_desktop_manager()->mutable_config();
        app_.send(config);
        return waitFor(isWindowMessage(proto::internal::DesktopManagerToWindow::kConfigRequest)) &&
               host_.waitForMessage().has_value();
    }

    void stop()
    {
        app_.closePipe();
        app_.waitForExit(std::chrono::seconds(10));
    }

    client::test::TestHostPeer& host() { return host_; }

    using Match = std::function<bool(const proto::internal::ClientSessionToApp&)>;

    static Match isWindowMessage(proto::internal::DesktopManagerToWindow::PayloadCase payload)
    {
        return [payload](const proto::internal::ClientSessionToApp& message) {
            return message.desktop_manager_to_window().payload_case() == payload;
        };
    }

    // Takes the application's messages until one that |match| accepts; the id of the last frame
    // block announced is kept.
    bool waitFor(const Match& match)
    {
        for (;;)
        {
            std::optional<proto::internal::ClientSessionToApp> message = app_.waitForMessage();
            if (!message)
                return false;
            const auto& window = message->desktop_manager_to_window();
            if (window.has_shared_video_frame())
                block_id_ = window.shared_video_frame().shared_buffer_id();
            if (match(*message))
                return true;
        }
    }

    int blockId() const { return block_id_; }

private:
    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<base::test::TestRelay> relay_;
    client::test::FakeApplication app_;
    client::test::TestHostPeer host_{loop_.taskRunner()};
    int block_id_ = -1;
};

Session* g_session = nullptr;
const Session::Match kUpdated =
    Session::isWindowMessage(proto::internal::DesktopManagerToWindow::kVideoBufferUpdated);

void BM_PacketToUpdated(benchmark::State& state)
{
    const auto encoding = static_cast<proto::VideoEncoding>(state.range(0));
    const bench::ScreenFrames& frames = bench::ScreenFrames::instance();
    Session& session = *g_session;

    // The packets, encoded once; the first carries the format and makes the shared frame.
    std::vector<proto::HostToClient> packets(kPackets + 1);
    for (int i = 0; i <= kPackets; ++i)
    {
        *packets[i].mutable_video_packet() =
            session.host().encodePicture(*frames.frame(bench::kFullPicture, i), encoding);
    }

    std::unique_ptr<base::VideoDecoder> decoder = base::createVideoDecoder(encoding);
    std::unique_ptr<base::FrameAligned> plain =
        base::FrameAligned::create(bench::kScreenSize, base::PixelFormat::ARGB());
    if (!decoder || !plain || !decoder->decode(packets[0].video_packet(), plain.get()))
    {
        state.SkipWithError("the bare decoder refused the first packet");
        return;
    }
    session.host().send(packets[0]);
    if (!session.waitFor(kUpdated))
    {
        state.SkipWithError("no update for the first packet");
        return;
    }

    std::vector<double> client_ms;
    std::vector<double> bare_ms;
    int index = 1;

    auto bareSample = [&]() {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = decoder->decode(packets[index].video_packet(), plain.get());
        bare_ms.push_back(millisecondsSince(start));
        return ok;
    };
    auto clientSample = [&]() {
        const auto start = std::chrono::steady_clock::now();
        session.host().send(packets[index]);
        const bool ok = session.waitFor(kUpdated);
        client_ms.push_back(millisecondsSince(start));
        state.SetIterationTime(client_ms.back() / 1000);
        return ok;
    };

    for (auto _ : state)
    {
        const bool ok = index % 2 ? bareSample() && clientSample() : clientSample() && bareSample();
        if (!ok)
        {
            state.SkipWithError("a packet was not decoded");
            return;
        }
        ++index;
    }

    // The application's block holds what the bare decoder made of the same packets.
    const std::unique_ptr<client::test::MappedBlock> block =
        client::test::MappedBlock::open(session.blockId());
    const size_t picture_bytes = static_cast<size_t>(plain->stride()) * plain->size().height();
    if (!block || block->size() < picture_bytes ||
        std::memcmp(block->data(), plain->frameData(), picture_bytes) != 0)
    {
        state.SkipWithError("the mapped picture differs from the bare decode");
        return;
    }

    Figures& figures = g_figures[encoding];
    figures.client_ms = bench::median(client_ms);
    figures.bare_ms = bench::median(bare_ms);
    state.counters["client_p50_ms"] = figures.client_ms;
    state.counters["bare_p50_ms"] = figures.bare_ms;
}

} // namespace

BENCHMARK(BM_PacketToUpdated)
    ->ArgName("encoding")
    ->Arg(proto::VIDEO_ENCODING_VP8)
    ->Arg(proto::VIDEO_ENCODING_VP9)
    ->Arg(proto::VIDEO_ENCODING_ZSTD)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kPackets);

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    Session session;
    if (!session.start())
    {
        std::fprintf(stderr, "The desktop session did not start\n");
        return 1;
    }
    g_session = &session;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    session.stop();

    const struct
    {
        proto::VideoEncoding encoding;
        const char* name;
        bool has_goal;
    } kLines[] = {
        {proto::VIDEO_ENCODING_VP8, "VP8 packet to update, Pallik / bare decode (p50)", true},
        {proto::VIDEO_ENCODING_VP9, "VP9 packet to update, Pallik / bare decode (p50)", true},
        {proto::VIDEO_ENCODING_ZSTD, "zstd packet to update, Pallik / bare decode (p50)", false},
    };
    for (const auto& line : kLines)
    {
        const Figures& figures = g_figures[line.encoding];
        const bool measured = figures.client_ms > 0 && figures.bare_ms > 0;
        if (measured)
            std::printf("%s: %.2f / %.2f ms\n", line.name, figures.client_ms, figures.bare_ms);
        const double ratio = measured ? figures.client_ms / figures.bare_ms : bench::kMissing;
        if (line.has_goal)
            bench::printGoal(line.name, ratio, false, kGoal);
        else
            bench::printFigure(line.name, ratio);
    }
    return 0;
}
