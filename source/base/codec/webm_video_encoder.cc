#include "base/codec/webm_video_encoder.h"

#include "base/desktop/frame.h"
#include "base/logging.h"

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace base {

namespace {

// Planes are aligned to 16 bytes and rows to whole macroblocks.
constexpr int kAlignment = 16;
constexpr size_t kBufferAlignment = 32;
// Mid-grey: what the padding of the planes holds.
constexpr uint8_t kFillValue = 128;

constexpr int kTimebaseDen = 1000000; // microseconds
// Each frame claims 80 ms; the muxer keeps the real times.
constexpr unsigned long kFrameDuration = 80000;

constexpr unsigned int kProfile = 2;
constexpr unsigned int kTargetBitrateKbps = 1000;
constexpr unsigned int kMinQuantizer = 20;
constexpr unsigned int kMaxQuantizer = 30;
constexpr unsigned int kUndershootPct = 100;
constexpr unsigned int kOvershootPct = 15;
// A key frame every 1000 frames: a minute at the recording's pace.
constexpr unsigned int kKeyFrameDistance = 1000;
constexpr int kCpuUsed = 16;

int alignUp(int value)
{
    return (value + kAlignment - 1) & ~(kAlignment - 1);
}

unsigned int threadCount()
{
    return (std::max(std::thread::hardware_concurrency(), 1u) + 1) / 2;
}

} // namespace

void WebmVideoEncoder::CodecDeleter::operator()(vpx_codec_ctx_t* codec) const
{
    vpx_codec_destroy(codec);
    delete codec;
}

WebmVideoEncoder::WebmVideoEncoder()
{
    LOG(INFO) << "Ctor";
}

WebmVideoEncoder::~WebmVideoEncoder()
{
    LOG(INFO) << "Dtor";
}

bool WebmVideoEncoder::init(const Size& size)
{
    codec_.reset();
    image_.reset();
    image_buffer_.reset();
    size_ = size;
    if (size.isEmpty() || size.width() > Frame::kMaxSide || size.height() > Frame::kMaxSide)
    {
        LOG(WARNING) << "Invalid frame size: " << size;
        return false;
    }

    const int y_stride = alignUp(size.width());
    const int y_rows = alignUp(size.height());
    const int uv_stride = alignUp(y_stride / 2);
    const int uv_rows = y_rows / 2;
    const size_t y_plane_size = static_cast<size_t>(y_stride) * y_rows;
    const size_t uv_plane_size = static_cast<size_t>(uv_stride) * uv_rows;
    const size_t buffer_size = y_plane_size + 2 * uv_plane_size;

    image_buffer_.reset(static_cast<uint8_t*>(alignedAlloc(buffer_size, kBufferAlignment)));
    std::memset(image_buffer_.get(), kFillValue, buffer_size);

    image_ = std::make_unique<vpx_image_t>();
    vpx_img_wrap(image_.get(), VPX_IMG_FMT_I420, static_cast<unsigned int>(size.width()),
                 static_cast<unsigned int>(size.height()), 1, image_buffer_.get());
    uint8_t* y_plane = image_buffer_.get();
    image_->planes[VPX_PLANE_Y] = y_plane;
    image_->planes[VPX_PLANE_U] = y_plane + y_plane_size;
    image_->planes[VPX_PLANE_V] = y_plane + y_plane_size + uv_plane_size;
    image_->stride[VPX_PLANE_Y] = y_stride;
    image_->stride[VPX_PLANE_U] = uv_stride;
    image_->stride[VPX_PLANE_V] = uv_stride;

    if (!createCodec())
    {
        LOG(WARNING) << "createCodec failed";
        return false;
    }
    return true;
}

bool WebmVideoEncoder::createCodec()
{
    codec_.reset(new vpx_codec_ctx_t());
    vpx_codec_iface_t* algo = vpx_codec_vp8_cx();

    vpx_codec_err_t ret = vpx_codec_enc_config_default(algo, &config_, 0);
    if (ret != VPX_CODEC_OK)
    {
        LOG(WARNING) << "vpx_codec_enc_config_default failed";
        codec_.reset();
        return false;
    }

    config_.g_w = static_cast<unsigned int>(size_.width());
    config_.g_h = static_cast<unsigned int>(size_.height());
    config_.g_timebase.num = 1;
    config_.g_timebase.den = kTimebaseDen;
    config_.g_pass = VPX_RC_ONE_PASS;
    config_.g_profile = kProfile;
    config_.g_threads = threadCount();
    config_.rc_end_usage = VPX_CBR;
    config_.rc_target_bitrate = kTargetBitrateKbps;
    config_.rc_min_quantizer = kMinQuantizer;
    config_.rc_max_quantizer = kMaxQuantizer;
    config_.rc_undershoot_pct = kUndershootPct;
    config_.rc_overshoot_pct = kOvershootPct;
    config_.rc_dropframe_thresh = 0;
    config_.kf_min_dist = kKeyFrameDistance;
    config_.kf_max_dist = kKeyFrameDistance;

    ret = vpx_codec_enc_init(codec_.get(), algo, &config_, 0);
    if (ret != VPX_CODEC_OK)
    {
        LOG(WARNING) << "vpx_codec_enc_init failed: " << ret;
        // A context whose initialisation failed is not destroyed.
        delete codec_.release();
        return false;
    }

    ret = vpx_codec_control(codec_.get(), VP8E_SET_CPUUSED, kCpuUsed);
    if (ret != VPX_CODEC_OK)
    {
        LOG(WARNING) << "vpx_codec_control(VP8E_SET_CPUUSED) failed: " << ret;
        return false;
    }

    ret = vpx_codec_control(codec_.get(), VP8E_SET_SCREEN_CONTENT_MODE, 1);
    if (ret != VPX_CODEC_OK)
    {
        LOG(WARNING) << "vpx_codec_control(VP8E_SET_SCREEN_CONTENT_MODE) failed: " << ret;
        return false;
    }

    ret = vpx_codec_control(codec_.get(), VP8E_SET_NOISE_SENSITIVITY, 0);
    if (ret != VPX_CODEC_OK)
    {
        LOG(WARNING) << "vpx_codec_control(VP8E_SET_NOISE_SENSITIVITY) failed";
        return false;
    }
    return true;
}

bool WebmVideoEncoder::encode(const Frame& frame, std::vector<uint8_t>* encoded, bool* is_key)
{
    if (!codec_ || !image_ || frame.size() != size_ || frame.format().bytesPerPixel() != 4)
        return false;

    libyuv::ARGBToI420(frame.frameData(), frame.stride(), image_->planes[VPX_PLANE_Y],
                       image_->stride[VPX_PLANE_Y], image_->planes[VPX_PLANE_U],
                       image_->stride[VPX_PLANE_U], image_->planes[VPX_PLANE_V],
                       image_->stride[VPX_PLANE_V], size_.width(), size_.height());

    if (vpx_codec_encode(codec_.get(), image_.get(), 0, kFrameDuration, 0, VPX_DL_REALTIME) !=
        VPX_CODEC_OK)
    {
        LOG(WARNING) << "vpx_codec_encode failed";
        return false;
    }

    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(codec_.get(), &iter))
    {
        if (packet->kind != VPX_CODEC_CX_FRAME_PKT)
            continue;
        const uint8_t* data = static_cast<const uint8_t*>(packet->data.frame.buf);
        encoded->assign(data, data + packet->data.frame.sz);
        *is_key = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
        // Further frame packets of the same call are not used.
        while (vpx_codec_get_cx_data(codec_.get(), &iter))
        {}
        return true;
    }
    return false;
}

} // namespace base
