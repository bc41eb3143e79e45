// Video decoders on 1920 × 1080 screen content, whole picture changed and 5 % changed:
// - VP8 and VP9: our decode call beside a bare libvpx decoder with the same thread count plus
//   libyuv's I420 to ARGB conversion of the same rectangles;
// - zstd: our decode call beside ZSTD_decompress of the whole packet into one buffer plus the
//   translation of the same rectangles.
// Goal: our decode at most 15 % slower than the bare path.

#include "base/codec/pixel_translator.h"
#include "base/codec/video_decoder_vpx.h"
#include "base/codec/video_decoder_zstd.h"
#include "base/codec/video_encoder_vpx.h"
#include "base/codec/video_encoder_zstd.h"
#include "base/desktop/frame_simple.h"
#include "media_bench_corpus.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <zstd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Change;
using bench::kScreenSize;

// Each repetition decodes the whole sequence of changed pictures on decoders made for it: VP8 and
// VP9 inter frames decode only in the order they were made.
constexpr int kSequenceLength = bench::kFramesPerRepetition;

// Seconds of each repetition by "<case>/ours" and "<case>/bare".
bench::Samples g_seconds;

// The packets of one encoding: the first picture (with the format or the key frame), then the
// changed pictures in encoding order.
struct Packets
{
    proto::VideoPacket first;
    std::vector<proto::VideoPacket> changes;
};

Packets encodePackets(proto::VideoEncoding encoding, Change change)
{
    const bench::ScreenFrames& frames = bench::ScreenFrames::instance();
    std::unique_ptr<base::VideoEncoder> encoder;
    if (encoding == proto::VIDEO_ENCODING_VP8)
        encoder = base::VideoEncoderVPX::createVP8();
    else if (encoding == proto::VIDEO_ENCODING_VP9)
        encoder = base::VideoEncoderVPX::createVP9();
    else
        encoder = std::make_unique<base::VideoEncoderZstd>(base::PixelFormat::ARGB(), 8);

    Packets packets;
    encoder->encode(frames.first(), &packets.first);
    for (int i = 0; i < kSequenceLength; ++i)
    {
        proto::VideoPacket packet;
        encoder->encode(frames.frame(change, i), &packet);
        packets.changes.push_back(std::move(packet));
    }
    return packets;
}

// libvpx and libyuv alone, with what our decoder would use.
class BareVpxDecoder
{
public:
    explicit BareVpxDecoder(proto::VideoEncoding encoding)
    {
        vpx_codec_dec_cfg_t config = {};
        config.threads =
            encoding == proto::VIDEO_ENCODING_VP8
                ? base::VideoDecoderVPX::kVp8Threads
                : base::VideoDecoderVPX::threadCount(std::thread::hardware_concurrency());
        vpx_codec_dec_init(
            &codec_,
            encoding == proto::VIDEO_ENCODING_VP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx(),
            &config, 0);
    }
    ~BareVpxDecoder() { vpx_codec_destroy(&codec_); }

    void decode(const proto::VideoPacket& packet, base::Frame* frame)
    {
        vpx_codec_decode(&codec_, reinterpret_cast<const uint8_t*>(packet.data().data()),
                         static_cast<unsigned int>(packet.data().size()), nullptr, 0);
        vpx_codec_iter_t iter = nullptr;
        const vpx_image_t* image = vpx_codec_get_frame(&codec_, &iter);
        if (!image)
            return;
        for (const proto::Rect& r : packet.dirty_rect())
        {
            const int y_stride = image->stride[VPX_PLANE_Y];
            const int uv_stride = image->stride[VPX_PLANE_U];
            libyuv::I420ToARGB(image->planes[VPX_PLANE_Y] + r.y() * y_stride + r.x(), y_stride,
                               image->planes[VPX_PLANE_U] + r.y() / 2 * uv_stride + r.x() / 2,
                               uv_stride,
                               image->planes[VPX_PLANE_V] + r.y() / 2 * uv_stride + r.x() / 2,
                               uv_stride, frame->frameDataAtPos(base::Point(r.x(), r.y())),
                               frame->stride(), r.width(), r.height());
        }
    }

private:
    vpx_codec_ctx_t codec_;
};

// ZSTD_decompress of the packet into one buffer, then the same translation as ours.
class BareZstdDecoder
{
public:
    BareZstdDecoder()
        : translator_(
              base::PixelTranslator::create(base::PixelFormat::ARGB(), base::PixelFormat::ARGB())),
          buffer_(static_cast<size_t>(kScreenSize.width()) * kScreenSize.height() * 4)
    {}

    void decode(const proto::VideoPacket& packet, base::Frame* frame)
    {
        ZSTD_decompress(buffer_.data(), buffer_.size(), packet.data().data(), packet.data().size());
        const uint8_t* source = buffer_.data();
        for (const proto::Rect& r : packet.dirty_rect())
        {
            translator_->translate(source, r.width() * 4,
                                   frame->frameDataAtPos(base::Point(r.x(), r.y())),
                                   frame->stride(), r.width(), r.height());
            source += static_cast<size_t>(r.width()) * r.height() * 4;
        }
    }

private:
    std::unique_ptr<base::PixelTranslator> translator_;
    std::vector<uint8_t> buffer_;
};

// Ours and the bare path take turns on the same packets, in alternating order, so that whatever
// else runs on the machine slows both alike; each is timed on its own. A repetition is the whole
// sequence, on new decoders of both kinds that have taken the first packet untimed.
void BM_Decode(benchmark::State& state, const char* codec, proto::VideoEncoding encoding)
{
    const Change change = static_cast<Change>(state.range(0));
    const std::string name = bench::caseName(codec, change);
    const Packets packets = encodePackets(encoding, change);

    std::unique_ptr<base::VideoDecoder> ours;
    std::unique_ptr<BareVpxDecoder> bare_vpx;
    std::unique_ptr<BareZstdDecoder> bare_zstd;
    auto ours_frame = base::FrameSimple::create(kScreenSize, base::PixelFormat::ARGB());
    auto bare_frame = base::FrameSimple::create(kScreenSize, base::PixelFormat::ARGB());
    auto bare = [&](const proto::VideoPacket& packet) {
        if (bare_vpx)
            bare_vpx->decode(packet, bare_frame.get());
        else
            bare_zstd->decode(packet, bare_frame.get());
    };

    auto startOver = [&]() {
        if (encoding == proto::VIDEO_ENCODING_ZSTD)
        {
            ours = std::make_unique<base::VideoDecoderZstd>();
            bare_zstd = std::make_unique<BareZstdDecoder>();
        }
        else
        {
            ours = base::VideoDecoderVPX::create(encoding);
            bare_vpx = std::make_unique<BareVpxDecoder>(encoding);
        }
        bare(packets.first);
        return ours->decode(packets.first, ours_frame.get());
    };

    size_t failures = 0;
    for (auto _ : state)
    {
        if (!startOver())
        {
            state.SkipWithError("the first packet did not decode");
            return;
        }
        bench::timeRepetition(
            state, &g_seconds, name, 0,
            [&](int index) {
                if (!ours->decode(packets.changes[index], ours_frame.get()))
                    ++failures;
                return true;
            },
            [&](int index) {
                bare(packets.changes[index]);
                return true;
            });
    }
    if (failures)
        state.SkipWithError("packets did not decode");
}
BENCHMARK_CAPTURE(BM_Decode, VP8, "VP8", proto::VIDEO_ENCODING_VP8)
    ->Arg(bench::kFullPicture)
    ->Arg(bench::kFivePercent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::kRepetitions);
BENCHMARK_CAPTURE(BM_Decode, VP9, "VP9", proto::VIDEO_ENCODING_VP9)
    ->Arg(bench::kFullPicture)
    ->Arg(bench::kFivePercent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::kRepetitions);
BENCHMARK_CAPTURE(BM_Decode, ZSTD, "ZSTD", proto::VIDEO_ENCODING_ZSTD)
    ->Arg(bench::kFullPicture)
    ->Arg(bench::kFivePercent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::kRepetitions);

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    bench::ScreenFrames::instance();

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\nVideo decoders on 1920x1080 screen content (%u hardware threads), medians of "
        "%d repetitions of %d packets each:\n",
        std::thread::hardware_concurrency(), bench::kRepetitions, kSequenceLength);
    for (const char* codec : {"VP8", "VP9", "ZSTD"})
    {
        for (Change change : {bench::kFullPicture, bench::kFivePercent})
        {
            bench::printFrameRates(g_seconds, bench::caseName(codec, change), "decode",
                                   "bare decode", 0.15);
        }
    }
    return 0;
}
