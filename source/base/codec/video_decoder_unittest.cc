#include "base/codec/video_codecs.h"
#include "base/codec/video_decoder_vpx.h"
#include "base/codec/video_decoder_zstd.h"
#include "base/codec/video_encoder_zstd.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/codec/test/video_test_util.h"
#include "base/desktop/test/frame_pixel.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace base {
namespace {

constexpr PixelFormat kArgb = PixelFormat::ARGB();
constexpr PixelFormat kRgb565 = PixelFormat::RGB565();
constexpr uint32_t kMarker = 0x5A5A5A5A;

using test::corpusFrame;

std::unique_ptr<Frame> makeTarget(const Size& size)
{
    auto frame = FrameSimple::create(size, kArgb);
    for (int y = 0; y < size.height(); ++y)
    {
        uint32_t* row = reinterpret_cast<uint32_t*>(frame->frameDataAtPos(Point(0, y)));
        std::fill(row, row + size.width(), kMarker);
    }
    return frame;
}

using test::pixelAt;

using test::dirtyRects;

bool containsPoint(const std::vector<Rect>& rects, int x, int y)
{
    for (const Rect& rect : rects)
    {
        if (rect.contains(x, y))
            return true;
    }
    return false;
}

// Largest difference of a colour channel between |expected| and |actual| inside |region|, and
// the count of pixels outside it that are not the marker any more.
struct Comparison
{
    int max_difference = 0;
    double psnr = 99;
    size_t written_outside = 0;
};

Comparison compare(const Frame& expected, const Frame& actual, const std::vector<Rect>& rects)
{
    Comparison result;
    double sum = 0;
    size_t count = 0;
    for (int y = 0; y < expected.size().height(); ++y)
    {
        for (int x = 0; x < expected.size().width(); ++x)
        {
            if (!containsPoint(rects, x, y))
            {
                if (pixelAt(actual, x, y) != kMarker)
                    ++result.written_outside;
                continue;
            }
            const uint32_t a = pixelAt(expected, x, y);
            const uint32_t b = pixelAt(actual, x, y);
            for (int shift = 0; shift < 24; shift += 8)
            {
                const int d =
                    static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
                result.max_difference = std::max(result.max_difference, std::abs(d));
                sum += static_cast<double>(d) * d;
                ++count;
            }
        }
    }
    if (sum > 0)
        result.psnr = 10 * std::log10(255.0 * 255.0 * static_cast<double>(count) / sum);
    return result;
}

// A picture sequence that changes in a few places from step to step, as a screen does.
class Screen
{
public:
    explicit Screen(const Size& size) : corpus_(size) {}

    // Step 0 is the whole picture; later steps scroll the page and repaint two small areas.
    std::unique_ptr<Frame> step(int index)
    {
        std::unique_ptr<Frame> frame = corpusFrame(corpus_, index);
        if (index == 0)
        {
            frame->updatedRegion()->addRect(Rect::makeSize(corpus_.size()));
            return frame;
        }
        frame->updatedRegion()->addRect(corpus_.pageRect());
        const Rect spot = Rect::makeXYWH(5 + index, 7, 40, 30);
        for (int y = spot.top(); y < spot.bottom(); ++y)
        {
            uint32_t* row = reinterpret_cast<uint32_t*>(frame->frameDataAtPos(Point(0, y)));
            for (int x = spot.left(); x < spot.right(); ++x)
                row[x] = 0xFF000000u | static_cast<uint32_t>(x * 2654435761u + y * index);
        }
        frame->updatedRegion()->addRect(spot);
        return frame;
    }

private:
    test::ScreenCorpus corpus_;
};

std::unique_ptr<VideoEncoder> createEncoder(proto::VideoEncoding encoding,
                                            const PixelFormat& host_format = kArgb)
{
    return createVideoEncoder(encoding, VideoEncoderOptions{host_format, 3});
}

std::unique_ptr<VideoDecoder> createDecoder(proto::VideoEncoding encoding)
{
    return createVideoDecoder(encoding);
}

// Every encoder of the table against every decoder of the table. A decoder given its own
// encoding's packets shows the picture within the encoding's loss; given another encoding's
// packets it refuses the first one. Either way no pixel outside a packet's dirty rectangles is
// written.
TEST(VideoCodecTableTest, EveryEncoderAgainstEveryDecoder)
{
    const struct
    {
        const char* name;
        proto::VideoEncoding encoding;
        PixelFormat viewer_format; // raw pixels only
        int max_difference;        // raw pixels: exact, or the loss of the narrower format
        double min_psnr;           // VP8 and VP9
    } encoders[] = {
        {"ZstdArgb", proto::VIDEO_ENCODING_ZSTD, kArgb, 0, 0},
        // 5, 6 and 5 bits per channel: at most one step of 8 or 4 lost.
        {"ZstdRgb565", proto::VIDEO_ENCODING_ZSTD, kRgb565, 8, 0},
        {"ZstdBgr233", proto::VIDEO_ENCODING_ZSTD, PixelFormat(8, 7, 7, 3, 0, 3, 6), 64, 0},
        {"VP8", proto::VIDEO_ENCODING_VP8, kArgb, 0, 24.0},
        {"VP9", proto::VIDEO_ENCODING_VP9, kArgb, 0, 24.0},
    };
    // Partial macroblocks with odd chroma edges and rows of odd byte counts; whole macroblocks;
    // one pixel.
    const Size sizes[] = {Size(331, 203), Size(64, 48), Size(1, 1)};
    // What changed in each frame after the first (which is always new to the encoder).
    enum class Change
    {
        NOTHING,
        PLACES,
        EVERYTHING
    };
    const Change changes[] = {Change::NOTHING, Change::PLACES, Change::EVERYTHING, Change::NOTHING};

    ASSERT_EQ(videoEncodings().size(), 3u);
    for (const auto& e : encoders)
    {
        for (proto::VideoEncoding decoding : videoEncodings())
        {
            for (const Size& size : sizes)
            {
                SCOPED_TRACE(testing::Message() << e.name << " packets, decoder " << decoding
                                                << ", " << size.width() << "x" << size.height());
                test::ScreenCorpus corpus(size);
                std::unique_ptr<VideoEncoder> encoder = createEncoder(e.encoding, e.viewer_format);
                std::unique_ptr<VideoDecoder> decoder = createDecoder(decoding);
                ASSERT_TRUE(encoder);
                ASSERT_TRUE(decoder);
                EXPECT_EQ(encoder->encoding(), e.encoding);
                const bool own = decoding == e.encoding;

                for (int index = 0; index <= static_cast<int>(std::size(changes)); ++index)
                {
                    SCOPED_TRACE(index);
                    std::unique_ptr<Frame> frame = corpusFrame(corpus, index);
                    const Change change = index == 0 ? Change::EVERYTHING : changes[index - 1];
                    if (change == Change::EVERYTHING)
                        frame->updatedRegion()->addRect(Rect::makeSize(size));
                    else if (change == Change::PLACES)
                        frame->updatedRegion()->addRect(corpus.pageRect());

                    proto::VideoPacket packet;
                    encoder->encode(frame.get(), &packet);
                    EXPECT_EQ(packet.encoding(), e.encoding);
                    EXPECT_EQ(packet.has_format(), index == 0);
                    if (change == Change::NOTHING)
                    {
                        EXPECT_EQ(packet.dirty_rect_size(), 0);
                    }
                    else if (change == Change::EVERYTHING)
                    {
                        EXPECT_GT(packet.dirty_rect_size(), 0);
                    }

                    std::unique_ptr<Frame> target = makeTarget(size);
                    const bool decoded = decoder->decode(packet, target.get());
                    const Comparison result = compare(*frame, *target, dirtyRects(packet));
                    EXPECT_EQ(result.written_outside, 0u);
                    if (!own)
                    {
                        EXPECT_TRUE(index > 0 || !decoded);
                        continue;
                    }
                    ASSERT_TRUE(decoded);
                    if (e.encoding == proto::VIDEO_ENCODING_ZSTD)
                        EXPECT_LE(result.max_difference, e.max_difference);
                    else
                        EXPECT_GT(result.psnr, e.min_psnr);
                }
            }
        }
    }
}

TEST(VideoCodecTableTest, UnknownEncodingsAndViewerConfigs)
{
    for (int value : {0, 3, 5, 8, -1})
    {
        const auto encoding = static_cast<proto::VideoEncoding>(value);
        SCOPED_TRACE(value);
        EXPECT_FALSE(isSupportedVideoEncoding(encoding));
        EXPECT_FALSE(createVideoEncoder(encoding));
        EXPECT_FALSE(createVideoDecoder(encoding));
    }

    proto::DesktopConfig config;
    config.set_compress_ratio(0xFFFFFFFFu); // -1 as the signed level the encoder clamps
    proto::PixelFormat* format = config.mutable_pixel_format();
    format->set_bits_per_pixel(16);
    format->set_red_max(31);
    format->set_green_max(63);
    format->set_blue_max(31);
    format->set_red_shift(11);
    format->set_green_shift(5);
    const VideoEncoderOptions options = videoEncoderOptions(config);
    EXPECT_EQ(options.pixel_format, kRgb565);
    EXPECT_EQ(options.compression_level, -1);

    // Raw pixels need a pixel format the translator can make; the codecs do not read it.
    const struct
    {
        proto::VideoEncoding encoding;
        bool with_format;
        bool valid;
    } configs[] = {
        {proto::VIDEO_ENCODING_ZSTD, true, true},
        {proto::VIDEO_ENCODING_ZSTD, false, false},
        {proto::VIDEO_ENCODING_VP8, false, true},
        {proto::VIDEO_ENCODING_VP9, false, true},
    };
    for (const auto& c : configs)
    {
        proto::DesktopConfig asked;
        asked.set_video_encoding(c.encoding);
        if (c.with_format)
            *asked.mutable_pixel_format() = config.pixel_format();
        EXPECT_EQ(isValidVideoConfig(asked), c.valid) << c.encoding << " " << c.with_format;
        // Without a valid format the options keep the host's own.
        EXPECT_EQ(videoEncoderOptions(asked).pixel_format, c.with_format ? kRgb565 : kArgb);
    }
}

// The zstd decoder keeps the host's picture between packets: a packet without a format
// updates it, and one with a format starts over.
TEST(VideoDecoderZstdTest, SourcePictureLivesUntilTheNextFormat)
{
    const Size size(64, 48);
    Screen screen(size);
    VideoEncoderZstd encoder(kArgb, 1);
    VideoDecoderZstd decoder;

    std::unique_ptr<Frame> frame = screen.step(0);
    proto::VideoPacket packet;
    encoder.encode(frame.get(), &packet);
    auto target = makeTarget(size);
    ASSERT_TRUE(decoder.decode(packet, target.get()));

    // A packet with a format and no rectangles succeeds and writes nothing.
    proto::VideoPacket format_only;
    *format_only.mutable_format() = packet.format();
    auto untouched = makeTarget(size);
    EXPECT_TRUE(decoder.decode(format_only, untouched.get()));
    EXPECT_EQ(compare(*frame, *untouched, {}).written_outside, 0u);

    // Two rectangles in one packet: the second's rows follow the first's directly.
    const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<uint8_t> compressed(ZSTD_compressBound(rows.size()));
    compressed.resize(
        ZSTD_compress(compressed.data(), compressed.size(), rows.data(), rows.size(), 1));
    proto::VideoPacket two;
    for (int x : {3, 9})
    {
        proto::Rect* rect = two.add_dirty_rect();
        rect->set_x(x);
        rect->set_y(5);
        rect->set_width(1);
        rect->set_height(1);
    }
    two.set_data(compressed.data(), compressed.size());
    // Three 4-byte pixels are decompressed; the two rectangles use the first two.
    auto target_two = makeTarget(size);
    EXPECT_TRUE(decoder.decode(two, target_two.get()));
    EXPECT_EQ(pixelAt(*target_two, 3, 5), 0x00030201u);
    EXPECT_EQ(pixelAt(*target_two, 9, 5), 0x00070605u);

    // Rectangles that overlap may together hold more pixels than the picture, and so may the
    // data: refused, the source picture's memory is never overrun.
    std::vector<uint8_t> pixels(static_cast<size_t>(size.width()) * size.height() * 4 * 2, 0x5A);
    std::vector<uint8_t> big(ZSTD_compressBound(pixels.size()));
    big.resize(ZSTD_compress(big.data(), big.size(), pixels.data(), pixels.size(), 1));
    proto::VideoPacket overlapping;
    for (int i = 0; i < 2; ++i)
    {
        proto::Rect* rect = overlapping.add_dirty_rect();
        rect->set_width(size.width());
        rect->set_height(size.height());
    }
    overlapping.set_data(big.data(), big.size());
    auto target_overlapping = makeTarget(size);
    EXPECT_FALSE(decoder.decode(overlapping, target_overlapping.get()));
    EXPECT_EQ(compare(*frame, *target_overlapping, {}).written_outside, 0u);
    EXPECT_TRUE(decoder.decode(two, target_two.get()));
}

TEST(VideoDecoderVpxTest, ThreadCounts)
{
    const struct
    {
        unsigned int hardware;
        unsigned int threads;
    } cases[] = {{0, 2}, {1, 2}, {7, 2}, {8, 4}, {11, 4}, {12, 8}, {128, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(VideoDecoderVPX::threadCount(c.hardware), c.threads) << c.hardware;

    for (unsigned int hardware : {1u, 8u, 12u})
        EXPECT_TRUE(VideoDecoderVPX::create(proto::VIDEO_ENCODING_VP9, hardware));
    EXPECT_FALSE(VideoDecoderVPX::create(proto::VIDEO_ENCODING_ZSTD));
    EXPECT_FALSE(VideoDecoderVPX::create(static_cast<proto::VideoEncoding>(3)));
}

// The threads of this process now.
size_t threadsOfProcess()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// VP8's codec threads spin on each other for most of a screen frame: a VP8 encoder and decoder
// keep to the caller's thread, on a machine of any size, through a whole picture and a change.
TEST(VideoDecoderVpxTest, Vp8CodecsStartNoThreads)
{
    const Size size(640, 480);
    test::ScreenCorpus corpus(size);
    const size_t before = threadsOfProcess();
    std::unique_ptr<VideoEncoder> encoder = createVideoEncoder(proto::VIDEO_ENCODING_VP8);
    std::unique_ptr<VideoDecoder> decoder = VideoDecoderVPX::create(proto::VIDEO_ENCODING_VP8, 64);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(decoder);
    auto target = makeTarget(size);
    for (int index : {0, 1})
    {
        auto frame = corpusFrame(corpus, index);
        frame->updatedRegion()->addRect(index == 0 ? Rect::makeSize(size)
                                                   : Rect::makeXYWH(16, 16, 64, 32));
        proto::VideoPacket packet;
        encoder->encode(frame.get(), &packet);
        ASSERT_TRUE(decoder->decode(packet, target.get()));
        EXPECT_EQ(threadsOfProcess(), before) << "frame " << index;
    }
}

// Bad packets from the host: each is refused without touching memory outside the frame, and
// the decoder still decodes a good packet afterwards.
struct BadPacketCase
{
    const char* name;
    void (*spoil)(proto::VideoPacket* packet);
    bool zstd_result;
    bool vpx_result;
};

void setRect(proto::VideoPacket* packet, int32_t x, int32_t y, int32_t width, int32_t height)
{
    packet->clear_dirty_rect();
    proto::Rect* rect = packet->add_dirty_rect();
    rect->set_x(x);
    rect->set_y(y);
    rect->set_width(width);
    rect->set_height(height);
}

// Frames of the bad-packet tests.
constexpr int32_t kW = 48;
constexpr int32_t kH = 32;

const BadPacketCase kBadPackets[] = {
    {"Good", [](proto::VideoPacket*) {}, true, true},
    {"RightEdgeAtWidth", [](proto::VideoPacket* p) { setRect(p, kW - 8, 0, 8, 4); }, true, true},
    {"RightEdgePastWidth", [](proto::VideoPacket* p) { setRect(p, kW - 7, 0, 8, 4); }, false,
     false},
    {"BottomEdgePastHeight", [](proto::VideoPacket* p) { setRect(p, 0, kH - 3, 4, 4); }, false,
     false},
    {"StartsAtWidth", [](proto::VideoPacket* p) { setRect(p, kW, 0, 1, 1); }, false, false},
    {"EmptyAtWidth", [](proto::VideoPacket* p) { setRect(p, kW, 0, 0, 1); }, true, true},
    {"NegativeXEmpty", [](proto::VideoPacket* p) { setRect(p, -1, 0, 0, 1); }, false, false},
    {"NegativeY", [](proto::VideoPacket* p) { setRect(p, 0, -4, 4, 8); }, false, false},
    {"NegativeWidth", [](proto::VideoPacket* p) { setRect(p, 8, 0, -4, 4); }, false, false},
    {"NegativeHeight", [](proto::VideoPacket* p) { setRect(p, 0, 8, 4, -4); }, false, false},
    // x + width wraps to a small number in 32 bits.
    {"WidthOverflow", [](proto::VideoPacket* p) { setRect(p, 16, 0, INT32_MAX - 8, 1); }, false,
     false},
    {"HeightOverflow", [](proto::VideoPacket* p) { setRect(p, 0, 16, 1, INT32_MAX); }, false,
     false},
    {"CorruptData",
     [](proto::VideoPacket* p) {
         std::string data = p->data();
         std::fill(data.begin(), data.begin() + 10, '\x7F');
         p->set_data(data);
     },
     false, false},
    {"ShortData", [](proto::VideoPacket* p) { p->set_data(p->data().substr(0, 20)); }, false,
     false},
    {"NoData", [](proto::VideoPacket* p) { p->clear_data(); }, false, false},
};

class VideoDecoderBadPacketTest : public ::testing::TestWithParam<proto::VideoEncoding>
{};

TEST_P(VideoDecoderBadPacketTest, Refused)
{
    const proto::VideoEncoding encoding = GetParam();
    const Size size(kW, kH);
    Screen screen(size);
    std::unique_ptr<Frame> frame = screen.step(0);

    // A whole picture: a format for zstd, a key frame for VP8 and VP9.
    proto::VideoPacket good;
    createEncoder(encoding)->encode(frame.get(), &good);

    for (const BadPacketCase& c : kBadPackets)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<VideoDecoder> decoder = createDecoder(encoding);
        proto::VideoPacket packet = good;
        c.spoil(&packet);

        auto target = makeTarget(size);
        const bool expected = encoding == proto::VIDEO_ENCODING_ZSTD ? c.zstd_result : c.vpx_result;
        EXPECT_EQ(decoder->decode(packet, target.get()), expected);
        // A refused packet writes nothing here: each has one rectangle, refused before its
        // pixels are written, or data that fails before a rectangle is complete.
        const std::vector<Rect> written = expected ? dirtyRects(packet) : std::vector<Rect>();
        EXPECT_EQ(compare(*frame, *target, written).written_outside, 0u);

        // The decoder is still usable.
        EXPECT_TRUE(decoder->decode(good, target.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, VideoDecoderBadPacketTest,
                         ::testing::Values(proto::VIDEO_ENCODING_ZSTD, proto::VIDEO_ENCODING_VP8,
                                           proto::VIDEO_ENCODING_VP9),
                         [](const ::testing::TestParamInfo<proto::VideoEncoding>& info) {
                             return std::string(proto::VideoEncoding_Name(info.param));
                         });

// What only the zstd decoder reads: the host's size and pixel format.
TEST(VideoDecoderZstdTest, RefusedFormats)
{
    const Size size(kW, kH);
    Screen screen(size);
    VideoEncoderZstd encoder(kArgb, 3);
    VideoDecoderZstd decoder;
    std::unique_ptr<Frame> frame = screen.step(0);
    proto::VideoPacket good;
    encoder.encode(frame.get(), &good);
    proto::VideoPacket no_format = good;
    no_format.clear_format();

    auto target = makeTarget(size);
    // No format seen yet.
    EXPECT_FALSE(decoder.decode(no_format, target.get()));

    const struct
    {
        const char* name;
        void (*spoil)(proto::VideoPacket* packet);
    } cases[] = {
        {"24 bits",
         [](proto::VideoPacket* p) {
             p->mutable_format()->mutable_pixel_format()->set_bits_per_pixel(24);
         }},
        {"channel outside the pixel",
         [](proto::VideoPacket* p) {
             p->mutable_format()->mutable_pixel_format()->set_red_shift(30);
         }},
        {"picture too large",
         [](proto::VideoPacket* p) {
             p->mutable_format()->mutable_screen_rect()->set_width(65534);
             p->mutable_format()->mutable_screen_rect()->set_height(65534);
         }},
        {"negative size",
         [](proto::VideoPacket* p) { p->mutable_format()->mutable_screen_rect()->set_width(-5); }},
        // The host says the picture is smaller than the rectangles it sends.
        {"size smaller than the rectangles",
         [](proto::VideoPacket* p) {
             p->mutable_format()->mutable_screen_rect()->set_width(kW / 2);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(decoder.decode(good, target.get()));
        proto::VideoPacket bad = good;
        c.spoil(&bad);
        EXPECT_FALSE(decoder.decode(bad, target.get()));
        // The old picture went with the refused format: later packets wait for a new one (or,
        // for the small picture, do not fit it).
        EXPECT_FALSE(decoder.decode(no_format, target.get()));
    }
    EXPECT_TRUE(decoder.decode(good, target.get()));
}

TEST(VideoDecoderVpxTest, SizeMismatchAndGarbage)
{
    const Size size(64, 48);
    Screen screen(size);
    auto encoder = createEncoder(proto::VIDEO_ENCODING_VP9);
    auto decoder = VideoDecoderVPX::create(proto::VIDEO_ENCODING_VP9);
    std::unique_ptr<Frame> frame = screen.step(0);
    proto::VideoPacket packet;
    encoder->encode(frame.get(), &packet);

    // The host's picture is not the frame's size.
    auto wrong = makeTarget(Size(32, 48));
    EXPECT_FALSE(decoder->decode(packet, wrong.get()));
    EXPECT_EQ(compare(*wrong, *wrong, {}).written_outside, 0u);

    // Bytes that are no VP9 frame at all.
    proto::VideoPacket garbage;
    garbage.set_data(std::string(200, '\x7F'));
    auto target = makeTarget(size);
    EXPECT_FALSE(decoder->decode(garbage, target.get()));
}

} // namespace
} // namespace base
