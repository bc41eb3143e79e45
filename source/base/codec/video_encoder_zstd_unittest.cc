#include "base/codec/video_encoder_zstd.h"

#include "base/codec/pixel_translator.h"
#include "base/codec/shared_frame_encodings.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/codec/test/video_test_util.h"

#include <gtest/gtest.h>
// For a compression context over our own allocator.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

constexpr PixelFormat kBgr233(8, 7, 7, 3, 0, 3, 6);
constexpr PixelFormat kFormatRgb565 = PixelFormat::RGB565();
constexpr PixelFormat kFormatArgb = PixelFormat::ARGB();
constexpr PixelFormat kAbgr(32, 255, 255, 255, 0, 8, 16);

uint32_t translateOne(const PixelFormat& from, const PixelFormat& to, uint32_t pixel)
{
    auto translator = PixelTranslator::create(from, to);
    EXPECT_TRUE(translator);
    if (!translator)
        return 0;
    uint8_t src[4] = {};
    uint8_t dst[4] = {};
    std::memcpy(src, &pixel, from.bytesPerPixel());
    translator->translate(src, 4, dst, 4, 1, 1);
    uint32_t result = 0;
    std::memcpy(&result, dst, to.bytesPerPixel());
    return result;
}

TEST(PixelTranslatorTest, KnownPixels)
{
    struct Case
    {
        PixelFormat from;
        PixelFormat to;
        uint32_t pixel;
        uint32_t expected;
    };
    const Case cases[] = {
        // Rounded to nearest: red 255 → 31, green 128 → 32, blue 64 → 8.
        {kFormatArgb, kFormatRgb565, 0x00FF8040, 0xFC08},
        // Red and blue swap places; the top byte stays clear.
        {kFormatArgb, kAbgr, 0xAA112233, 0x00332211},
        {kFormatArgb, kFormatArgb, 0x00123456, 0x00123456},
        {kFormatArgb, kBgr233, 0x00FFFFFF, 0xFF},
        {kFormatArgb, kBgr233, 0x00000000, 0x00},
        // From 8 and 16 bits: scaled by truncation, and opaque in 32-bit targets.
        {kBgr233, kFormatArgb, 0xFF, 0xFFFFFFFF},
        {kBgr233, kFormatArgb, 0x00, 0xFF000000},
        {kFormatRgb565, kFormatArgb, 0xF800, 0xFFFF0000},
        {kFormatRgb565, kBgr233, 0x001F, 0xC0},
        {kBgr233, kFormatRgb565, 0x07, 0xF800},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(translateOne(c.from, c.to, c.pixel), c.expected)
            << c.from << " → " << c.to << " of " << std::hex << c.pixel;
    }
}

TEST(PixelTranslatorTest, RefusesFormatsThatMakeNoSense)
{
    const PixelFormat bad_formats[] = {
        PixelFormat(),                            // all zero
        PixelFormat(24, 255, 255, 255, 16, 8, 0), // no such pixel size
        PixelFormat(32, 0, 255, 255, 16, 8, 0),   // red max 0: divides by zero
        PixelFormat(32, 100, 255, 255, 16, 8, 0), // max is not a bit mask
        PixelFormat(16, 31, 63, 31, 12, 5, 0),    // red reaches past bit 15
        PixelFormat(8, 7, 7, 3, 0, 3, 200),       // shift beyond the pixel
        PixelFormat(8, 255, 7, 3, 1, 3, 6),       // red reaches past bit 7
    };
    for (const PixelFormat& bad : bad_formats)
    {
        EXPECT_FALSE(bad.isValid()) << bad;
        EXPECT_FALSE(PixelTranslator::create(kFormatArgb, bad)) << bad;
        EXPECT_FALSE(PixelTranslator::create(bad, kFormatArgb)) << bad;
    }
    for (const PixelFormat& good : {kFormatArgb, kAbgr, kFormatRgb565, kBgr233})
        EXPECT_TRUE(good.isValid()) << good;
}

// The pixel of |format| that the viewer should see for ARGB |pixel|, computed per channel.
uint32_t expectedPixel(const PixelFormat& format, uint32_t pixel)
{
    auto channel = [](uint32_t value, uint32_t max, uint32_t shift) {
        return ((value * max + 127) / 255) << shift;
    };
    return channel((pixel >> 16) & 0xFF, format.redMax(), format.redShift()) |
           channel((pixel >> 8) & 0xFF, format.greenMax(), format.greenShift()) |
           channel(pixel & 0xFF, format.blueMax(), format.blueShift());
}

// Decompresses the packet and checks every rectangle's pixels, in order, against the frame.
void expectPacketMatchesFrame(const proto::VideoPacket& packet, const Frame& frame,
                              const PixelFormat& format)
{
    const std::string& data = packet.data();
    const unsigned long long content = ZSTD_getFrameContentSize(data.data(), data.size());
    ASSERT_NE(content, ZSTD_CONTENTSIZE_ERROR);

    size_t expected_size = 0;
    for (const proto::Rect& r : packet.dirty_rect())
        expected_size += static_cast<size_t>(r.width()) * r.height() * format.bytesPerPixel();

    std::vector<uint8_t> pixels(expected_size + 1);
    const size_t size = ZSTD_decompress(pixels.data(), pixels.size(), data.data(), data.size());
    ASSERT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
    ASSERT_EQ(size, expected_size);

    const uint8_t* pos = pixels.data();
    for (const proto::Rect& r : packet.dirty_rect())
    {
        for (int y = r.y(); y < r.y() + r.height(); ++y)
        {
            for (int x = r.x(); x < r.x() + r.width(); ++x)
            {
                uint32_t source;
                std::memcpy(&source, frame.frameDataAtPos(Point(x, y)), 4);
                uint32_t actual = 0;
                std::memcpy(&actual, pos, format.bytesPerPixel());
                pos += format.bytesPerPixel();
                ASSERT_EQ(actual, expectedPixel(format, source))
                    << "at " << x << "," << y << " of " << format;
            }
        }
    }
}

using test::dirtyRects;

class VideoEncoderZstdTest : public ::testing::TestWithParam<PixelFormat>
{};

TEST_P(VideoEncoderZstdTest, RoundTripIsPixelExact)
{
    const PixelFormat format = GetParam();
    const Size size(301, 167);
    const test::ScreenCorpus corpus(size);
    auto frame = FrameSimple::create(size, kFormatArgb);
    corpus.render(0, frame->frameData(), frame->stride());

    VideoEncoderZstd encoder(format, 5);
    proto::VideoPacket packet;
    encoder.encode(frame.get(), &packet);

    EXPECT_EQ(packet.encoding(), proto::VIDEO_ENCODING_ZSTD);
    ASSERT_TRUE(packet.has_format());
    EXPECT_EQ(packet.format().screen_rect().width(), size.width());
    EXPECT_EQ(packet.format().screen_rect().height(), size.height());
    const proto::PixelFormat& pf = packet.format().pixel_format();
    EXPECT_EQ(pf.bits_per_pixel(), format.bitsPerPixel());
    EXPECT_EQ(pf.red_max(), format.redMax());
    EXPECT_EQ(pf.green_shift(), format.greenShift());
    EXPECT_EQ(pf.blue_shift(), format.blueShift());
    EXPECT_EQ(dirtyRects(packet), std::vector<Rect>{Rect::makeSize(size)});
    expectPacketMatchesFrame(packet, *frame, format);

    // Next picture: only the updated rectangles, in region order, concatenated. A rectangle
    // reaching outside the picture is cut to it.
    corpus.render(1, frame->frameData(), frame->stride());
    frame->updatedRegion()->addRect(Rect(5, 7, 15, 17));
    frame->updatedRegion()->addRect(Rect(100, 150, 400, 300));
    packet.Clear();
    encoder.encode(frame.get(), &packet);
    EXPECT_FALSE(packet.has_format());
    EXPECT_EQ(dirtyRects(packet),
              (std::vector<Rect>{Rect(5, 7, 15, 17), Rect(100, 150, 301, 167)}));
    expectPacketMatchesFrame(packet, *frame, format);

    // Nothing changed: no rectangle, and an empty but valid Zstandard frame.
    frame->updatedRegion()->clear();
    packet.Clear();
    encoder.encode(frame.get(), &packet);
    EXPECT_EQ(packet.dirty_rect_size(), 0);
    ASSERT_FALSE(packet.data().empty());
    EXPECT_EQ(ZSTD_getFrameContentSize(packet.data().data(), packet.data().size()), 0u);
}

std::string formatName(const ::testing::TestParamInfo<PixelFormat>& info)
{
    static const char* const kNames[] = {"ARGB", "ABGR", "RGB565", "BGR233"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Formats, VideoEncoderZstdTest,
                         ::testing::Values(kFormatArgb, kAbgr, kFormatRgb565, kBgr233), formatName);

TEST(VideoEncoderZstdConfigTest, NewSizeSendsFormatAndWholePicture)
{
    VideoEncoderZstd encoder(kFormatRgb565, 3);
    // Each size is larger than the last, so the translate buffer has to grow each time.
    for (const Size& size : {Size(16, 8), Size(200, 100), Size(333, 101)})
    {
        SCOPED_TRACE(::testing::Message() << size);
        const test::ScreenCorpus corpus(size);
        auto frame = FrameSimple::create(size, kFormatArgb);
        corpus.render(2, frame->frameData(), frame->stride());
        frame->updatedRegion()->addRect(Rect(0, 0, 4, 4));

        proto::VideoPacket packet;
        encoder.encode(frame.get(), &packet);
        ASSERT_TRUE(packet.has_format());
        EXPECT_EQ(packet.format().screen_rect().width(), size.width());
        EXPECT_EQ(packet.format().screen_rect().height(), size.height());
        EXPECT_EQ(packet.format().pixel_format().bits_per_pixel(), 16u);
        EXPECT_EQ(dirtyRects(packet), std::vector<Rect>{Rect::makeSize(size)});
        expectPacketMatchesFrame(packet, *frame, kFormatRgb565);
    }
}

TEST(VideoEncoderZstdConfigTest, LevelIsClamped)
{
    struct Case
    {
        int requested;
        int used;
    };
    const Case cases[] = {{0, 1}, {-5, 1}, {1, 1}, {8, 8}, {22, 22}, {100, 22}};
    for (const Case& c : cases)
        EXPECT_EQ(VideoEncoderZstd(kFormatArgb, c.requested).compressionLevel(), c.used)
            << c.requested;
}

TEST(VideoEncoderZstdConfigTest, UnsupportedFormatSendsNoPixels)
{
    const Size size(32, 32);
    auto frame = FrameSimple::create(size, kFormatArgb);
    std::memset(frame->frameData(), 0x7F, Frame::calcMemorySize(size, 4));

    VideoEncoderZstd encoder(PixelFormat(32, 0, 0, 0, 40, 50, 60), 3);
    for (int i = 0; i < 2; ++i)
    {
        proto::VideoPacket packet;
        frame->updatedRegion()->addRect(Rect(0, 0, 8, 8));
        encoder.encode(frame.get(), &packet);
        EXPECT_EQ(packet.encoding(), proto::VIDEO_ENCODING_ZSTD);
        EXPECT_EQ(packet.dirty_rect_size(), 0);
        EXPECT_TRUE(packet.data().empty());
    }
}

// Serves |*allowed| allocations, then refuses every further one.
void* limitedAlloc(void* opaque, size_t size)
{
    int* allowed = static_cast<int*>(opaque);
    if (*allowed <= 0)
        return nullptr;
    --*allowed;
    return std::malloc(size);
}

void limitedFree(void*, void* address)
{
    std::free(address);
}

TEST(VideoEncoderZstdConfigTest, CompressionErrorLeavesPacketWithoutData)
{
    const Size size(64, 32);
    const test::ScreenCorpus corpus(size);
    auto frame = FrameSimple::create(size, kFormatArgb);
    corpus.render(0, frame->frameData(), frame->stride());

    // The context itself is allocated; its compression workspace is not.
    int allowed = 1;
    ZSTD_CCtx* starved = ZSTD_createCCtx_advanced({&limitedAlloc, &limitedFree, &allowed});
    ASSERT_TRUE(starved);

    VideoEncoderZstd encoder(kFormatArgb, 3);
    encoder.setCompressorForTesting(starved);
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        proto::VideoPacket packet;
        frame->updatedRegion()->addRect(Rect(0, 0, 16, 16));
        encoder.encode(frame.get(), &packet);
        EXPECT_EQ(packet.encoding(), proto::VIDEO_ENCODING_ZSTD);
        EXPECT_TRUE(packet.data().empty());
    }

    // A working context again: the same encoder sends complete frames.
    encoder.setCompressorForTesting(ZSTD_createCCtx());
    proto::VideoPacket packet;
    encoder.encode(frame.get(), &packet);
    EXPECT_EQ(dirtyRects(packet), std::vector<Rect>{Rect(0, 0, 16, 16)});
    expectPacketMatchesFrame(packet, *frame, kFormatArgb);
}

// Counts the allocations made through it.
void* countedAlloc(void* opaque, size_t size)
{
    ++*static_cast<int*>(opaque);
    return std::malloc(size);
}

// A region a little larger than any before (a held-back viewer's merged changes grow so) is
// compressed in the workspace the encoder has: one allocation for the first region of its size
// class, none for each that follows.
TEST(VideoEncoderZstdConfigTest, RegionsGrowingByAFewPixelsReuseTheWorkspace)
{
    const Size size(640, 320);
    const test::ScreenCorpus corpus(size);
    auto frame = FrameSimple::create(size, kFormatArgb);
    corpus.render(0, frame->frameData(), frame->stride());

    int allocations = 0;
    VideoEncoderZstd encoder(kFormatArgb, 8);
    encoder.setCompressorForTesting(
        ZSTD_createCCtx_advanced({&countedAlloc, &limitedFree, &allocations}));
    proto::VideoPacket packet;
    encoder.encode(frame.get(), &packet);
    // Small regions for long enough that zstd gives back a workspace far too large for them.
    for (int i = 0; i < 200; ++i)
    {
        packet.Clear();
        *frame->updatedRegion() = Region(Rect(0, 0, 16, 16));
        encoder.encode(frame.get(), &packet);
    }

    const int before = allocations;
    for (int width = 400; width <= 480; width += 8)
    {
        SCOPED_TRACE(width);
        packet.Clear();
        *frame->updatedRegion() = Region(Rect(0, 0, width, 320));
        encoder.encode(frame.get(), &packet);
        ASSERT_FALSE(packet.data().empty());
    }
    EXPECT_LE(allocations - before, 1);
    expectPacketMatchesFrame(packet, *frame, kFormatArgb);
}

// Viewers of one frame share what is the same for them. Every encoder after the first is starved
// (its own compression fails): it has data only when the first one's was the right one for it.
TEST(VideoEncoderZstdConfigTest, SharesDataOnlyWithTheSameSettingsPixelsAndRegion)
{
    const Size size(64, 32);
    const test::ScreenCorpus corpus(size);
    auto frame = FrameSimple::create(size, kFormatArgb);
    auto same_pixels_elsewhere = FrameSimple::create(size, kFormatArgb);
    corpus.render(0, frame->frameData(), frame->stride());
    corpus.render(0, same_pixels_elsewhere->frameData(), same_pixels_elsewhere->stride());
    for (Frame* f : {frame.get(), same_pixels_elsewhere.get()})
        f->updatedRegion()->addRect(Rect(0, 0, 16, 16));

    struct Case
    {
        const char* name;
        PixelFormat format;
        int level;
        // An encoder that has not sent this size yet sends the whole picture.
        bool sent_before;
        bool other_frame;
        bool shared;
    };
    const Case cases[] = {
        {"same settings", kFormatArgb, 3, true, false, true},
        {"other pixel format", kFormatRgb565, 3, true, false, false},
        {"other level", kFormatArgb, 5, true, false, false},
        {"other region", kFormatArgb, 3, false, false, false},
        {"other frame", kFormatArgb, 3, true, true, false},
    };

    SharedFrameEncodings shared;
    VideoEncoderZstd first(kFormatArgb, 3);
    proto::VideoPacket packet;
    first.encode(frame.get(), &packet);
    packet.Clear();
    first.encodeShared(frame.get(), &shared, &packet);
    const std::string first_data = packet.data();
    ASSERT_FALSE(first_data.empty());

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        VideoEncoderZstd encoder(c.format, c.level);
        if (c.sent_before)
        {
            packet.Clear();
            encoder.encode(frame.get(), &packet);
        }
        int allowed = 1;
        encoder.setCompressorForTesting(
            ZSTD_createCCtx_advanced({&limitedAlloc, &limitedFree, &allowed}));
        const Frame* given = c.other_frame ? same_pixels_elsewhere.get() : frame.get();
        packet.Clear();
        encoder.encodeShared(given, &shared, &packet);
        if (!c.shared)
        {
            EXPECT_TRUE(packet.data().empty());
            continue;
        }
        EXPECT_EQ(packet.data(), first_data);
        EXPECT_EQ(dirtyRects(packet), std::vector<Rect>{Rect(0, 0, 16, 16)});
        expectPacketMatchesFrame(packet, *frame, c.format);
    }
}

} // namespace
} // namespace base
