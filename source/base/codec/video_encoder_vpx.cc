/*
 * Compresses captured frames to VP8 or VP9 with libvpx, limiting the work to the parts that
 * changed. encode() first fills in the packet's header; a format there means a new size, for which
 * the picture, the active map and the codec are made anew. prepareImageAndActiveMap() then
 * converts the changed areas, marks their macroblocks and lists them as dirty rectangles, and the
 * codec encodes the picture under that map. Picture and codec persist between frames, so each
 * frame's updated region must cover all that changed since the one before.
 */
#include "base/codec/video_encoder_vpx.h"

#include "base/desktop/frame.h"
#include "base/logging.h"

#include <vpx/vp8cx.h>

#include <algorithm>

namespace base {

namespace {

// The codec works in 16 × 16 macroblocks; the active map has one entry per block.
constexpr int kMacroBlockSize = 16;

// Changed rectangles are grown by this margin before conversion: the codecs' loop filters and
// motion search reach a few pixels into neighbouring blocks.
constexpr int kVp8Margin = 3;
constexpr int kVp9Margin = 8;

// Presentation time is not used by the viewer; every frame claims 80 ms (in microseconds).
constexpr unsigned long kFrameDuration = 80000;

// Both distances so large that, with no key frame ever requested, the codec practically never
// sends one on its own.
constexpr unsigned int kKeyFrameDistance = 10000;

// A higher value makes libvpx faster at the cost of quality; the two codecs use different scales.
constexpr int kVp8CpuUsed = 16;
constexpr int kVp9CpuUsed = 6;
constexpr unsigned int kVp8Profile = 2;
// Profile 0 is 8-bit 4:2:0, the I420 layout that VideoDecoderVPX accepts.
constexpr unsigned int kVp9Profile = 0;
// Eight token partitions, which a decoder on several threads takes in parallel. The viewer's
// decoder takes VP8 on one thread (VideoDecoderVPX::kVp8Threads), so it does not use them.
constexpr int kVp8TokenPartitions = VP8_EIGHT_TOKENPARTITION;
// Cyclic refresh.
constexpr int kVp9AqMode = 3;

} // namespace

// No codec exists yet: it needs the picture size, so encode() makes it when a packet gets a
// format.
VideoEncoderVPX::VideoEncoderVPX(proto::VideoEncoding encoding)
    : VideoEncoder(encoding), config_{}, active_map_{}
{}

VideoEncoderVPX::~VideoEncoderVPX() = default;

// static
std::unique_ptr<VideoEncoderVPX> VideoEncoderVPX::createVP8()
{
    return std::unique_ptr<VideoEncoderVPX>(new VideoEncoderVPX(proto::VIDEO_ENCODING_VP8));
}

// static
std::unique_ptr<VideoEncoderVPX> VideoEncoderVPX::createVP9()
{
    return std::unique_ptr<VideoEncoderVPX>(new VideoEncoderVPX(proto::VIDEO_ENCODING_VP9));
}

void VideoEncoderVPX::createVp8Codec(const Size& size)
{
    codec_.reset(new vpx_codec_ctx_t());

    vpx_codec_iface_t* algo = vpx_codec_vp8_cx();

    if (vpx_codec_enc_config_default(algo, &config_, 0) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_enc_config_default failed";

    // The defaults come first because they overwrite the whole config; threads and profile come
    // last so that the helper cannot replace them.
    setVpxScreenConfig(size, VPX_VBR, kKeyFrameDistance, &config_);
    config_.g_threads = kVp8EncoderThreads;
    config_.g_profile = kVp8Profile;

    if (vpx_codec_enc_init(codec_.get(), algo, &config_, 0) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_enc_init failed";

    // Controls act on an initialised context, so they follow vpx_codec_enc_init().
    if (vpx_codec_control(codec_.get(), VP8E_SET_CPUUSED, kVp8CpuUsed) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_control(VP8E_SET_CPUUSED) failed";

    if (vpx_codec_control(codec_.get(), VP8E_SET_SCREEN_CONTENT_MODE, 1) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_control(VP8E_SET_SCREEN_CONTENT_MODE) failed";

    if (vpx_codec_control(codec_.get(), VP8E_SET_NOISE_SENSITIVITY, 0) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_control(VP8E_SET_NOISE_SENSITIVITY) failed";

    if (vpx_codec_control(codec_.get(), VP8E_SET_TOKEN_PARTITIONS, kVp8TokenPartitions) !=
        VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_control(VP8E_SET_TOKEN_PARTITIONS) failed";
}

void VideoEncoderVPX::createVp9Codec(const Size& size)
{
    codec_.reset(new vpx_codec_ctx_t());

    vpx_codec_iface_t* algo = vpx_codec_vp9_cx();

    if (vpx_codec_enc_config_default(algo, &config_, 0) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_enc_config_default failed";

    setVpxScreenConfig(size, VPX_VBR, kKeyFrameDistance, &config_);
    config_.g_profile = kVp9Profile;

    if (vpx_codec_enc_init(codec_.get(), algo, &config_, 0) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_enc_init failed";

    if (vpx_codec_control(codec_.get(), VP8E_SET_CPUUSED, kVp9CpuUsed) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_control(VP8E_SET_CPUUSED) failed";

    if (vpx_codec_control(codec_.get(), VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_control(VP9E_SET_TUNE_CONTENT) failed";

    if (vpx_codec_control(codec_.get(), VP9E_SET_NOISE_SENSITIVITY, 0) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_control(VP9E_SET_NOISE_SENSITIVITY) failed";

    if (vpx_codec_control(codec_.get(), VP9E_SET_AQ_MODE, kVp9AqMode) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_control(VP9E_SET_AQ_MODE) failed";
}

void VideoEncoderVPX::prepareImageAndActiveMap(bool size_changed, const Frame* frame,
                                               proto::VideoPacket* packet)
{
    const int width = frame->size().width();
    const int height = frame->size().height();

    region_.clear();

    if (size_changed)
    {
        // The new picture and codec hold nothing from earlier frames, so the whole frame is taken,
        // whatever its updated region says.
        region_.addRect(Rect::makeWH(width, height));
    }
    else
    {
        const int margin = encoding() == proto::VIDEO_ENCODING_VP8 ? kVp8Margin : kVp9Margin;

        for (Region::Iterator it(frame->constUpdatedRegion()); !it.isAtEnd(); it.advance())
        {
            const Rect& rect = it.rect();
            // Even coordinates keep every rectangle on whole chroma samples.
            const int left = (rect.left() - margin) & ~1;
            // The + 1 makes the mask round up: with a margin of 3, a right edge of 30 becomes 34,
            // where 33 alone would drop to 32. A left edge of 21 rounds down to 18.
            const int right = (rect.right() + margin + 1) & ~1;
            const int top = (rect.top() - margin) & ~1;
            const int bottom = (rect.bottom() + margin + 1) & ~1;
            const Rect grown(left, top, right, bottom);
            if (!grown.isEmpty())
                region_.addRect(grown);
        }

        // The margin can pass the picture's edges: with VP8, a left edge of 1 becomes -2. Clipping
        // keeps the conversion and the map indices below in range.
        region_.intersectWithRect(Rect::makeWH(width, height));
    }

    std::fill(active_map_storage_.begin(), active_map_storage_.end(), 0);

    // encode() still runs the codec, with every block inactive and no dirty rectangles.
    if (region_.isEmpty())
        return;

    const uint32_t cols = active_map_.cols;

    for (Region::Iterator it(region_); !it.isAtEnd(); it.advance())
    {
        const Rect& rect = it.rect();
        picture_.convert(*frame, rect.x(), rect.y(), rect.width(), rect.height());

        const int first_row = rect.top() / kMacroBlockSize;
        // bottom and right are exclusive, hence the - 1: a rectangle from 18 to 34 touches block
        // rows 1 and 2, while one that ends at 32 stops in row 1. In a picture 1088 high, the last
        // index is thus 67 of 68 rows.
        const int last_row = (rect.bottom() - 1) / kMacroBlockSize;
        const int first_col = rect.left() / kMacroBlockSize;
        const int last_col = (rect.right() - 1) / kMacroBlockSize;
        for (int row = first_row; row <= last_row; ++row)
        {
            uint8_t* map = active_map_storage_.data() + static_cast<size_t>(row) * cols;
            std::fill(map + first_col, map + last_col + 1, 1);
        }

        proto::Rect* dirty_rect = packet->add_dirty_rect();
        dirty_rect->set_x(rect.x());
        dirty_rect->set_y(rect.y());
        dirty_rect->set_width(rect.width());
        dirty_rect->set_height(rect.height());
    }
}

void VideoEncoderVPX::encode(const Frame* frame, proto::VideoPacket* packet)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Refused before fillPacketInfo(), so that a bad frame's size is not remembered as the last
    // one.
    if (frame->format().bytesPerPixel() != kBytesPerPixel || frame->size().isEmpty())
    {
        LOG(ERROR) << "Unsupported frame: " << frame->size() << ", " << frame->format();
        return;
    }

    fillPacketInfo(frame, packet);

    // This relies on the caller having cleared the packet: a leftover format would rebuild the
    // codec.
    const bool size_changed = packet->has_format();
    if (size_changed)
    {
        const Size& size = frame->size();
        picture_.create(size);

        // Rounded up so that a partial block at the edge gets an entry: 1920 x 1080 gives 120
        // columns and (1080 + 15) / 16 = 68 rows.
        active_map_.cols =
            static_cast<unsigned int>((size.width() + kMacroBlockSize - 1) / kMacroBlockSize);
        active_map_.rows =
            static_cast<unsigned int>((size.height() + kMacroBlockSize - 1) / kMacroBlockSize);
        active_map_storage_.assign(static_cast<size_t>(active_map_.cols) * active_map_.rows, 0);
        // assign() may move the storage, so the pointer is taken after it.
        active_map_.active_map = active_map_storage_.data();

        if (encoding() == proto::VIDEO_ENCODING_VP8)
            createVp8Codec(size);
        else
            createVp9Codec(size);
    }

    prepareImageAndActiveMap(size_changed, frame, packet);

    if (vpx_codec_control(codec_.get(), VP8E_SET_ACTIVEMAP, &active_map_) != VPX_CODEC_OK)
        LOG(WARNING) << "vpx_codec_control(VP8E_SET_ACTIVEMAP) failed";

    // No flag asks for a key frame; a newly made codec starts with one by itself.
    if (vpx_codec_encode(codec_.get(), picture_.image(), 0, kFrameDuration, 0, VPX_DL_REALTIME) !=
        VPX_CODEC_OK)
    {
        LOG(WARNING) << "vpx_codec_encode failed";
    }

    // set_data() copies the bytes, which belong to the codec and last only until its next call.
    if (const vpx_codec_cx_pkt_t* frame_packet = vpxFramePacket(codec_.get()))
        packet->set_data(frame_packet->data.frame.buf, frame_packet->data.frame.sz);
}

} // namespace base
