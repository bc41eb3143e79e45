#include "base/codec/video_encoder_vpx.h"

#include "base/desktop/frame_simple.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/codec/test/video_test_util.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

namespace base {
namespace {

// Decodes packets with libvpx into a packed ARGB picture.
class VpxDecoder
{
public:
    explicit VpxDecoder(proto::VideoEncoding encoding)
    {
        vpx_codec_iface_t* iface =
            encoding == proto::VIDEO_ENCODING_VP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
        EXPECT_EQ(vpx_codec_dec_init(&codec_, iface, nullptr, 0), VPX_CODEC_OK);
    }
    ~VpxDecoder() { vpx_codec_destroy(&codec_); }

    // False when the packet holds no decodable picture.
    bool decode(const proto::VideoPacket& packet, const Size& size, std::vector<uint8_t>* argb)
    {
        if (packet.data().empty())
            return false;
        if (vpx_codec_decode(&codec_, reinterpret_cast<const uint8_t*>(packet.data().data()),
                             static_cast<unsigned int>(packet.data().size()), nullptr,
                             0) != VPX_CODEC_OK)
            return false;
        vpx_codec_iter_t iter = nullptr;
        vpx_image_t* image = vpx_codec_get_frame(&codec_, &iter);
        if (!image || image->d_w != static_cast<unsigned int>(size.width()) ||
            image->d_h != static_cast<unsigned int>(size.height()))
            return false;
        argb->resize(static_cast<size_t>(size.width()) * size.height() * 4);
        libyuv::I420ToARGB(image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y],
                           image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U],
                           image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V], argb->data(),
                           size.width() * 4, size.width(), size.height());
        return true;
    }

private:
    vpx_codec_ctx_t codec_;
};

// Peak signal-to-noise ratio of the colour bytes of |rect|; 99 for identical pictures.
double psnr(const Frame& frame, const std::vector<uint8_t>& decoded, const Rect& rect)
{
    double sum = 0;
    size_t count = 0;
    for (int y = rect.top(); y < rect.bottom(); ++y)
    {
        const uint8_t* a = frame.frameDataAtPos(Point(rect.left(), y));
        const uint8_t* b =
            decoded.data() + (static_cast<size_t>(y) * frame.size().width() + rect.left()) * 4;
        for (int x = 0; x < rect.width(); ++x)
        {
            for (int c = 0; c < 3; ++c)
            {
                const double d = static_cast<double>(a[x * 4 + c]) - b[x * 4 + c];
                sum += d * d;
                ++count;
            }
        }
    }
    if (sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(count) / sum);
}

using test::dirtyRects;

using test::corpusFrame;

struct VpxCase
{
    proto::VideoEncoding encoding;
    // The rectangle (10, 11)–(20, 21) after growing by the codec's margin and aligning.
    Rect grown;
    // Whether blocks outside the active map decode unchanged. VP9's cyclic refresh (the
    // configured AQ mode) re-codes some inactive blocks on its own to raise their quality.
    bool exact_outside;
};

void PrintTo(const VpxCase& c, std::ostream* os)
{
    *os << (c.encoding == proto::VIDEO_ENCODING_VP8 ? "VP8" : "VP9") << ", grown " << c.grown
        << (c.exact_outside ? ", exact outside" : ", refreshed outside");
}

class VideoEncoderVpxTest : public ::testing::TestWithParam<VpxCase>
{
protected:
    std::unique_ptr<VideoEncoderVPX> createEncoder() const
    {
        return GetParam().encoding == proto::VIDEO_ENCODING_VP8 ? VideoEncoderVPX::createVP8()
                                                                : VideoEncoderVPX::createVP9();
    }
};

TEST_P(VideoEncoderVpxTest, RoundTripChangesOnlyDirtyRects)
{
    // An odd size exercises the partial macroblocks and chroma samples at the edges.
    const Size size(333, 199);
    const test::ScreenCorpus corpus(size);
    auto encoder = createEncoder();
    VpxDecoder decoder(GetParam().encoding);

    // First frame: a format with the picture size and the whole picture as one rectangle.
    std::unique_ptr<Frame> frame = corpusFrame(corpus, 0);
    proto::VideoPacket packet;
    encoder->encode(frame.get(), &packet);
    EXPECT_EQ(packet.encoding(), GetParam().encoding);
    ASSERT_TRUE(packet.has_format());
    EXPECT_EQ(packet.format().screen_rect().width(), size.width());
    EXPECT_EQ(packet.format().screen_rect().height(), size.height());
    EXPECT_EQ(dirtyRects(packet), std::vector<Rect>{Rect::makeSize(size)});

    std::vector<uint8_t> decoded;
    ASSERT_TRUE(decoder.decode(packet, size, &decoded));
    EXPECT_GT(psnr(*frame, decoded, Rect::makeSize(size)), 22.0);

    // Later frames: two small changes; the rectangles listed are grown, aligned and united,
    // and nothing outside their macroblocks changes in the decoded picture.
    for (int step = 1; step <= 3; ++step)
    {
        SCOPED_TRACE(step);
        std::unique_ptr<Frame> next = corpusFrame(corpus, 0);
        const Rect changes[] = {Rect(10, 11, 20, 21), Rect(200 + step, 150, 260, 199)};
        for (const Rect& change : changes)
        {
            for (int y = change.top(); y < change.bottom(); ++y)
            {
                uint32_t* row = reinterpret_cast<uint32_t*>(next->frameDataAtPos(Point(0, y)));
                for (int x = change.left(); x < change.right(); ++x)
                    row[x] = 0xFF000000u | static_cast<uint32_t>(x * 7 + y * 13 + step * 40);
            }
            next->updatedRegion()->addRect(change);
        }

        packet.Clear();
        encoder->encode(next.get(), &packet);
        EXPECT_FALSE(packet.has_format());
        const std::vector<Rect> rects = dirtyRects(packet);
        ASSERT_EQ(rects.size(), 2u);
        EXPECT_EQ(rects[0], GetParam().grown);
        EXPECT_EQ(rects[1].bottom(), size.height()); // clipped to the picture

        std::vector<uint8_t> previous = decoded;
        ASSERT_TRUE(decoder.decode(packet, size, &decoded));
        Region blocks;
        for (const Rect& rect : rects)
        {
            EXPECT_GT(psnr(*next, decoded, rect), 20.0) << rect;
            blocks.addRect(Rect(rect.left() / 16 * 16, rect.top() / 16 * 16,
                                (rect.right() + 15) / 16 * 16, (rect.bottom() + 15) / 16 * 16));
        }

        // Only the macroblocks of the dirty rectangles change.
        size_t changed_outside = 0;
        for (int y = 0; y < size.height(); ++y)
        {
            for (int x = 0; x < size.width(); ++x)
            {
                bool inside = false;
                for (Region::Iterator it(blocks); !it.isAtEnd() && !inside; it.advance())
                    inside = it.rect().contains(x, y);
                const size_t offset = (static_cast<size_t>(y) * size.width() + x) * 4;
                if (!inside && std::memcmp(&previous[offset], &decoded[offset], 4) != 0)
                    ++changed_outside;
            }
        }
        if (GetParam().exact_outside)
        {
            EXPECT_EQ(changed_outside, 0u);
        }
        // Whatever the codec refreshes on its own still shows the unchanged picture.
        EXPECT_GT(psnr(*next, decoded, Rect::makeSize(size)), 22.0);
        frame = std::move(next);
    }

    // No change: no rectangle, but the codec still runs and the picture stays.
    std::unique_ptr<Frame> same = corpusFrame(corpus, 0);
    packet.Clear();
    encoder->encode(same.get(), &packet);
    EXPECT_FALSE(packet.has_format());
    EXPECT_EQ(packet.dirty_rect_size(), 0);
    EXPECT_EQ(packet.encoding(), GetParam().encoding);
    std::vector<uint8_t> previous = decoded;
    if (decoder.decode(packet, size, &decoded))
    {
        if (GetParam().exact_outside)
        {
            EXPECT_EQ(decoded, previous);
        }
        // The picture keeps the last changes: an empty region converts nothing.
        EXPECT_GT(psnr(*frame, decoded, Rect::makeSize(size)), 22.0);
    }

    // A new size starts over with a format and the whole picture.
    const Size smaller(128, 64);
    const test::ScreenCorpus small_corpus(smaller);
    std::unique_ptr<Frame> resized = corpusFrame(small_corpus, 2);
    packet.Clear();
    encoder->encode(resized.get(), &packet);
    ASSERT_TRUE(packet.has_format());
    EXPECT_EQ(packet.format().screen_rect().width(), smaller.width());
    EXPECT_EQ(dirtyRects(packet), std::vector<Rect>{Rect::makeSize(smaller)});
    VpxDecoder fresh_decoder(GetParam().encoding);
    ASSERT_TRUE(fresh_decoder.decode(packet, smaller, &decoded));
    EXPECT_GT(psnr(*resized, decoded, Rect::makeSize(smaller)), 22.0);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoEncoderVpxTest,
    ::testing::Values(VpxCase{proto::VIDEO_ENCODING_VP8, Rect(6, 8, 24, 24), true},
                      VpxCase{proto::VIDEO_ENCODING_VP9, Rect(2, 2, 28, 30), false}),
    [](const ::testing::TestParamInfo<VpxCase>& info) {
        return info.param.encoding == proto::VIDEO_ENCODING_VP8 ? "VP8" : "VP9";
    });

TEST(VideoEncoderVpxFormatTest, OverlappingChangesListedOnce)
{
    const Size size(64, 64);
    const test::ScreenCorpus corpus(size);
    auto encoder = VideoEncoderVPX::createVP8();
    std::unique_ptr<Frame> frame = corpusFrame(corpus, 0);
    proto::VideoPacket packet;
    encoder->encode(frame.get(), &packet);

    // Two rectangles whose grown forms overlap, and one outside the picture.
    frame->updatedRegion()->addRect(Rect(10, 10, 20, 20));
    frame->updatedRegion()->addRect(Rect(22, 10, 30, 20));
    frame->updatedRegion()->addRect(Rect(500, 500, 600, 600));
    packet.Clear();
    encoder->encode(frame.get(), &packet);
    EXPECT_EQ(dirtyRects(packet), std::vector<Rect>{Rect(6, 6, 34, 24)});
}

} // namespace
} // namespace base
