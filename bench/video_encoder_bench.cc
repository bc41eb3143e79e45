// Video encoders on 1920 × 1080 screen content:
// - VP8 and VP9 frames per second, whole picture changed and 5 % changed, each beside a bare
//   libvpx encoder with the same settings fed the same pictures already converted to I420
//   (goal: our whole encode call at most 15 % slower);
// - the raw-pixel zstd encoder beside ZSTD_compress of the same translated bytes at the same
//   level (goal: at least 0.8 of its megapixels per second).

#include "base/codec/video_encoder_vpx.h"
#include "base/codec/video_encoder_zstd.h"
#include "base/codec/vpx_picture.h"
#include "base/logging.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "media_bench_corpus.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Change;
using bench::fivePercentRect;
using bench::kFivePercent;
using bench::kFramesPerRepetition;
using bench::kFullPicture;
using bench::kPictureCount;
using bench::kScreenSize;
using Corpus = bench::ScreenFrames;

const Corpus& corpus()
{
    return Corpus::instance();
}

std::unique_ptr<base::VideoEncoderVPX> createEncoder(proto::VideoEncoding encoding)
{
    return encoding == proto::VIDEO_ENCODING_VP8 ? base::VideoEncoderVPX::createVP8()
                                                 : base::VideoEncoderVPX::createVP9();
}

// A libvpx encoder set up with the same configuration and controls as ours, fed pictures that
// are already I420 and an active map computed in advance. Like ours it encodes from one picture
// buffer of its own, into which it copies the changed area of the given picture first: both
// encoders then read a picture they have just written (ours converts into its buffer), and the
// baseline's only saving is the conversion. Encoding straight from eight pictures made in advance
// read them from memory while ours read its buffer from the cache, and the baseline that did
// less work came out slower.
class BareVpxEncoder
{
public:
    BareVpxEncoder(proto::VideoEncoding encoding, const base::Size& size) : encoding_(encoding)
    {
        const bool vp8 = encoding == proto::VIDEO_ENCODING_VP8;
        vpx_codec_iface_t* iface = vp8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
        vpx_codec_enc_cfg_t config;
        vpx_codec_enc_config_default(iface, &config, 0);
        config.g_w = static_cast<unsigned int>(size.width());
        config.g_h = static_cast<unsigned int>(size.height());
        config.g_timebase.num = 1;
        config.g_timebase.den = 1000000;
        // The threads our encoder takes: one for VP8, half the processors for VP9.
        config.g_threads = vp8 ? base::kVp8EncoderThreads : base::vpxEncoderThreads();
        config.g_pass = VPX_RC_ONE_PASS;
        config.g_lag_in_frames = 0;
        config.rc_dropframe_thresh = 0;
        config.rc_end_usage = VPX_VBR;
        config.rc_undershoot_pct = 100;
        config.rc_overshoot_pct = 15;
        config.kf_min_dist = 10000;
        config.kf_max_dist = 10000;
        config.g_profile = vp8 ? 2 : 0;
        config.rc_min_quantizer = 20;
        config.rc_max_quantizer = 30;
        config.rc_target_bitrate = 1000;
        vpx_codec_enc_init(&codec_, iface, &config, 0);
        if (vp8)
        {
            vpx_codec_control(&codec_, VP8E_SET_CPUUSED, 16);
            vpx_codec_control(&codec_, VP8E_SET_SCREEN_CONTENT_MODE, 1);
            vpx_codec_control(&codec_, VP8E_SET_NOISE_SENSITIVITY, 0);
            vpx_codec_control(&codec_, VP8E_SET_TOKEN_PARTITIONS, VP8_EIGHT_TOKENPARTITION);
        }
        else
        {
            vpx_codec_control(&codec_, VP8E_SET_CPUUSED, 6);
            vpx_codec_control(&codec_, VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN);
            vpx_codec_control(&codec_, VP9E_SET_NOISE_SENSITIVITY, 0);
            vpx_codec_control(&codec_, VP9E_SET_AQ_MODE, 3);
        }

        map_.cols = static_cast<unsigned int>((size.width() + 15) / 16);
        map_.rows = static_cast<unsigned int>((size.height() + 15) / 16);
        map_storage_.assign(static_cast<size_t>(map_.cols) * map_.rows, 1);
        map_.active_map = map_storage_.data();

        image_ = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned int>(size.width()),
                               static_cast<unsigned int>(size.height()), 16);
        copy_rect_ = base::Rect::makeSize(size);
    }

    ~BareVpxEncoder()
    {
        vpx_codec_destroy(&codec_);
        vpx_img_free(image_);
    }

    // Marks the blocks of |rect| grown as our encoder grows it, or everything when it is empty;
    // the grown rectangle is what each picture brings into the encoder's buffer.
    void setActiveRect(const base::Rect& rect)
    {
        const base::Rect whole =
            base::Rect::makeWH(static_cast<int>(image_->d_w), static_cast<int>(image_->d_h));
        if (rect.isEmpty())
        {
            std::fill(map_storage_.begin(), map_storage_.end(), 1);
            copy_rect_ = whole;
            return;
        }
        const int margin = encoding_ == proto::VIDEO_ENCODING_VP8 ? 3 : 8;
        const int left = std::max((rect.left() - margin) & ~1, 0);
        const int top = std::max((rect.top() - margin) & ~1, 0);
        const int right = (rect.right() + margin + 1) & ~1;
        const int bottom = (rect.bottom() + margin + 1) & ~1;
        copy_rect_ = base::Rect(left, top, right, bottom);
        copy_rect_.intersectWith(whole);
        std::fill(map_storage_.begin(), map_storage_.end(), 0);
        const int last_row = std::min((bottom - 1) / 16, static_cast<int>(map_.rows) - 1);
        const int last_col = std::min((right - 1) / 16, static_cast<int>(map_.cols) - 1);
        for (int row = top / 16; row <= last_row; ++row)
        {
            for (int col = left / 16; col <= last_col; ++col)
                map_storage_[static_cast<size_t>(row) * map_.cols + col] = 1;
        }
    }

    size_t encode(const vpx_image_t* picture)
    {
        copyChangedArea(picture);
        vpx_codec_control(&codec_, VP8E_SET_ACTIVEMAP, &map_);
        vpx_codec_encode(&codec_, image_, 0, 80000, 0, VPX_DL_REALTIME);
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_, &iter))
        {
            if (pkt->kind == VPX_CODEC_CX_FRAME_PKT)
                return pkt->data.frame.sz;
        }
        return 0;
    }

private:
    // Copies |copy_rect_| of every plane of |picture| (even coordinates: whole chroma samples).
    void copyChangedArea(const vpx_image_t* picture)
    {
        for (int plane : {VPX_PLANE_Y, VPX_PLANE_U, VPX_PLANE_V})
        {
            const int shift = plane == VPX_PLANE_Y ? 0 : 1;
            const int x = copy_rect_.left() >> shift;
            const int width = (copy_rect_.width() + shift) >> shift;
            const int bottom = (copy_rect_.bottom() + shift) >> shift;
            for (int y = copy_rect_.top() >> shift; y < bottom; ++y)
            {
                std::memcpy(
                    image_->planes[plane] + static_cast<ptrdiff_t>(y) * image_->stride[plane] + x,
                    picture->planes[plane] + static_cast<ptrdiff_t>(y) * picture->stride[plane] + x,
                    static_cast<size_t>(width));
            }
        }
    }

    proto::VideoEncoding encoding_;
    vpx_codec_ctx_t codec_;
    vpx_active_map_t map_;
    std::vector<uint8_t> map_storage_;
    vpx_image_t* image_ = nullptr;
    base::Rect copy_rect_;
};

// |frame| converted to I420 in a libvpx image of its own.
vpx_image_t* convert(const base::Frame* frame)
{
    const base::Size& size = frame->size();
    vpx_image_t* image =
        vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned int>(size.width()),
                      static_cast<unsigned int>(size.height()), 16);
    libyuv::ARGBToI420(frame->frameData(), frame->stride(), image->planes[VPX_PLANE_Y],
                       image->stride[VPX_PLANE_Y], image->planes[VPX_PLANE_U],
                       image->stride[VPX_PLANE_U], image->planes[VPX_PLANE_V],
                       image->stride[VPX_PLANE_V], size.width(), size.height());
    return image;
}

// Frames each encoder encodes after its first (key) frame before any is timed: the rate control
// and the encoding threads settle in the first few.
constexpr int kWarmUpFrames = 8;

// Seconds of each repetition by "<case>/ours" and "<case>/bare".
bench::Samples g_seconds;

// Our encoder and the bare libvpx encoder, each made once for the case and kept for all its
// repetitions; every repetition encodes kFramesPerRepetition frames with each, the two taking
// turns frame by frame, so that whatever else runs on the machine slows both alike.
void BM_VpxEncode(benchmark::State& state, const char* codec, proto::VideoEncoding encoding)
{
    const Change change = static_cast<Change>(state.range(0));
    const std::string name = bench::caseName(codec, change);
    const Corpus& c = corpus();

    std::vector<vpx_image_t*> images;
    for (int i = 0; i < kPictureCount; ++i)
        images.push_back(convert(c.frame(change, i)));
    vpx_image_t* first = convert(c.first());

    auto encoder = createEncoder(encoding);
    BareVpxEncoder bare(encoding, kScreenSize);
    proto::VideoPacket packet;
    encoder->encode(c.first(), &packet);
    bare.encode(first);
    bare.setActiveRect(change == kFivePercent ? fivePercentRect(c.screen()) : base::Rect());

    size_t ours_bytes = 0;
    size_t bare_bytes = 0;
    auto encodeOurs = [&](int frame) {
        packet.Clear();
        encoder->encode(c.frame(change, frame), &packet);
        ours_bytes += packet.data().size();
        return true;
    };
    auto encodeBare = [&](int frame) {
        bare_bytes += bare.encode(images[frame % kPictureCount]);
        return true;
    };

    int frame = 0;
    for (; frame < kWarmUpFrames; ++frame)
    {
        encodeOurs(frame);
        encodeBare(frame);
    }
    ours_bytes = 0;
    bare_bytes = 0;

    for (auto _ : state)
    {
        bench::timeRepetition(state, &g_seconds, name, frame, encodeOurs, encodeBare);
        frame += kFramesPerRepetition;
    }

    const double frames = static_cast<double>(state.iterations() * kFramesPerRepetition);
    state.counters["bytes"] = static_cast<double>(ours_bytes) / frames;
    state.counters["bare_bytes"] = static_cast<double>(bare_bytes) / frames;

    vpx_img_free(first);
    for (vpx_image_t* image : images)
        vpx_img_free(image);
}
BENCHMARK_CAPTURE(BM_VpxEncode, VP8, "VP8", proto::VIDEO_ENCODING_VP8)
    ->Arg(kFullPicture)
    ->Arg(kFivePercent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::kRepetitions);
BENCHMARK_CAPTURE(BM_VpxEncode, VP9, "VP9", proto::VIDEO_ENCODING_VP9)
    ->Arg(kFullPicture)
    ->Arg(kFivePercent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::kRepetitions);

// Our zstd encoder (translation into the viewer's format, here ARGB, and compression) and
// ZSTD_compress of the already translated bytes at the same level, taking turns frame by frame.
void BM_ZstdEncode(benchmark::State& state)
{
    const int level = static_cast<int>(state.range(0));
    const std::string name = "zstd level " + std::to_string(level);
    const Corpus& c = corpus();
    base::VideoEncoderZstd encoder(base::PixelFormat::ARGB(), level);

    proto::VideoPacket packet;
    encoder.encode(c.first(), &packet);

    // ARGB to ARGB keeps the colour bytes and clears the unused one, as the translator does.
    const size_t bytes = static_cast<size_t>(kScreenSize.width()) * kScreenSize.height() * 4;
    std::vector<std::vector<uint8_t>> translated;
    for (int i = 0; i < kPictureCount; ++i)
    {
        const uint8_t* data = c.frame(kFullPicture, i)->frameData();
        std::vector<uint8_t> picture(data, data + bytes);
        for (size_t p = 3; p < bytes; p += 4)
            picture[p] = 0;
        translated.push_back(std::move(picture));
    }
    std::vector<uint8_t> output(ZSTD_compressBound(bytes));

    auto encodeOurs = [&](int frame) {
        packet.Clear();
        encoder.encode(c.frame(kFullPicture, frame), &packet);
        return true;
    };
    auto encodeBare = [&](int frame) {
        const std::vector<uint8_t>& input = translated[frame % kPictureCount];
        benchmark::DoNotOptimize(
            ZSTD_compress(output.data(), output.size(), input.data(), input.size(), level));
        return true;
    };

    int frame = 0;
    for (auto _ : state)
    {
        bench::timeRepetition(state, &g_seconds, name, frame, encodeOurs, encodeBare);
        frame += kFramesPerRepetition;
    }
}
BENCHMARK(BM_ZstdEncode)
    ->Arg(1)
    ->Arg(3)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::kRepetitions);

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    corpus();

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\nVideo encoders on 1920x1080 screen content (%u hardware threads), medians of "
        "%d repetitions of %d frames each:\n",
        std::thread::hardware_concurrency(), bench::kRepetitions, kFramesPerRepetition);
    const double megapixels = kScreenSize.width() * kScreenSize.height() / 1e6;
    for (const char* codec : {"VP8", "VP9"})
    {
        for (Change change : {kFullPicture, kFivePercent})
        {
            bench::printFrameRates(g_seconds, bench::caseName(codec, change), "encode",
                                   "bare libvpx", 0.15);
        }
    }
    for (int level : {1, 3, 8})
    {
        const std::string name = "zstd level " + std::to_string(level);
        const double ours = bench::median(g_seconds[name + "/ours"]);
        bench::printFigure(name + ": encoder Mpixel/s",
                           ours > 0 ? kFramesPerRepetition * megapixels / ours : bench::kMissing);
        bench::printRatio(name + ": encoder / ZSTD_compress Mpixel/s", g_seconds, name + "/bare",
                          name + "/ours", 0.8);
    }
    return 0;
}
