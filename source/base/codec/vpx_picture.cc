/*
 * Prepares raw screen pixels for libvpx and reads back what it encodes. A picture lives in one
 * aligned buffer that the image descriptor only points into, so create must run before convert,
 * and again for each new frame size. Each convert call rewrites just the given rectangle and the
 * rest keeps its earlier pixels, so a caller can pass changed areas alone. The free functions fill
 * in the encoder settings before the codec is opened and pick the compressed frame out after an
 * encode call.
 */
#include "base/codec/vpx_picture.h"

#include "base/desktop/frame.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace base {

namespace {

// The codecs work in 16 × 16 macroblocks; planes are padded to whole ones.
constexpr int kMacroBlockSize = 16;
// libyuv's row functions read 32 bytes at a time.
constexpr size_t kStorageAlignment = 32;
// Mid-grey in every plane.
constexpr uint8_t kFillValue = 128;

constexpr int kTimebaseDen = 1000000; // microseconds

constexpr unsigned int kMinQuantizer = 20;
constexpr unsigned int kMaxQuantizer = 30;
constexpr unsigned int kTargetBitrateKbps = 1000;
constexpr unsigned int kUndershootPct = 100;
constexpr unsigned int kOvershootPct = 15;

// Works because the block size is a power of two: 1080 + 15 = 1095, and clearing the low four bits
// gives 1088. A multiple of 16 such as 1920 stays as it is.
int alignUp(int value)
{
    return (value + kMacroBlockSize - 1) & ~(kMacroBlockSize - 1);
}

} // namespace

// Destroying the codec releases libvpx's inner state but not the struct itself, hence the delete
// after it. The context must therefore come from new.
void VpxCodecDeleter::operator()(vpx_codec_ctx_t* codec) const
{
    vpx_codec_destroy(codec);
    delete codec;
}

void VpxPicture::create(const Size& size)
{
    const int y_stride = alignUp(size.width());
    const int y_rows = alignUp(size.height());
    // Half of an aligned stride need not be aligned: a width of 1000 gives a luma stride of 1008,
    // whose half, 504, is rounded up to 512.
    const int uv_stride = alignUp(y_stride / 2);
    const int uv_rows = y_rows / 2;
    const size_t y_plane_size = static_cast<size_t>(y_stride) * y_rows;
    const size_t uv_plane_size = static_cast<size_t>(uv_stride) * uv_rows;
    const size_t buffer_size = y_plane_size + 2 * uv_plane_size;

    // The descriptor goes first because its planes point into the storage that is freed next.
    image_.reset();
    storage_.reset(static_cast<uint8_t*>(alignedAlloc(buffer_size, kStorageAlignment)));
    std::memset(storage_.get(), kFillValue, buffer_size);

    image_ = std::make_unique<vpx_image_t>();
    vpx_img_wrap(image_.get(), VPX_IMG_FMT_I420, static_cast<unsigned int>(size.width()),
                 static_cast<unsigned int>(size.height()), 1, storage_.get());
    // vpx_img_wrap derives planes and strides from the unpadded size, so both are replaced with
    // the padded layout. The visible size it has set stays, and the codec does not encode the
    // padding as picture.
    uint8_t* y_plane = storage_.get();
    image_->planes[VPX_PLANE_Y] = y_plane;
    image_->planes[VPX_PLANE_U] = y_plane + y_plane_size;
    image_->planes[VPX_PLANE_V] = y_plane + y_plane_size + uv_plane_size;
    image_->stride[VPX_PLANE_Y] = y_stride;
    image_->stride[VPX_PLANE_U] = uv_stride;
    image_->stride[VPX_PLANE_V] = uv_stride;
}

void VpxPicture::reset()
{
    image_.reset();
    storage_.reset();
}

// Needs a picture made by create, and a rectangle inside it. Chroma offsets are halved in both
// directions: for x = 64, y = 32 luma starts at row 32, column 64, and chroma at row 16, column
// 32.
void VpxPicture::convert(const Frame& frame, int x, int y, int width, int height)
{
    const int y_stride = image_->stride[VPX_PLANE_Y];
    const int uv_stride = image_->stride[VPX_PLANE_U];
    const size_t y_offset = static_cast<size_t>(y_stride) * y + x;
    const size_t uv_offset = static_cast<size_t>(uv_stride) * (y / 2) + x / 2;

    libyuv::ARGBToI420(frame.frameDataAtPos(Point(x, y)), frame.stride(),
                       image_->planes[VPX_PLANE_Y] + y_offset, y_stride,
                       image_->planes[VPX_PLANE_U] + uv_offset, uv_stride,
                       image_->planes[VPX_PLANE_V] + uv_offset, uv_stride, width, height);
}

unsigned int vpxEncoderThreads()
{
    // hardware_concurrency may return 0 when the count is unknown, hence the max. Adding 1 rounds
    // the half up: 1 gives 1, 3 gives 2, 8 gives 4.
    return (std::max(std::thread::hardware_concurrency(), 1u) + 1) / 2;
}

// Writes only these fields, so the caller fills the rest of the structure beforehand.
void setVpxScreenConfig(const Size& size, vpx_rc_mode rate_control, unsigned int key_frame_distance,
                        vpx_codec_enc_cfg_t* config)
{
    config->g_w = static_cast<unsigned int>(size.width());
    config->g_h = static_cast<unsigned int>(size.height());
    config->g_timebase.num = 1;
    config->g_timebase.den = kTimebaseDen;
    config->g_threads = vpxEncoderThreads();
    config->g_pass = VPX_RC_ONE_PASS;
    // Without lag the encoder holds no frames back to look ahead, so a frame's packet can be read
    // right after its encode call.
    config->g_lag_in_frames = 0;
    config->rc_dropframe_thresh = 0;
    config->rc_end_usage = rate_control;
    config->rc_undershoot_pct = kUndershootPct;
    config->rc_overshoot_pct = kOvershootPct;
    config->kf_min_dist = key_frame_distance;
    config->kf_max_dist = key_frame_distance;
    config->rc_min_quantizer = kMinQuantizer;
    config->rc_max_quantizer = kMaxQuantizer;
    config->rc_target_bitrate = kTargetBitrateKbps;
}

// The loop goes on after the first match so that the codec's output list is read to its end. The
// packet belongs to the codec: use or copy its data before the codec encodes again or is
// destroyed.
const vpx_codec_cx_pkt_t* vpxFramePacket(vpx_codec_ctx_t* codec)
{
    const vpx_codec_cx_pkt_t* frame = nullptr;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(codec, &iter))
    {
        if (!frame && packet->kind == VPX_CODEC_CX_FRAME_PKT)
            frame = packet;
    }
    return frame;
}

} // namespace base
