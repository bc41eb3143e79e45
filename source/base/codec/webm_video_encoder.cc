/*
 * Compresses 32-bit frames of one fixed size into VP8 packets. init() makes the I420 picture and
 * the codec and has to succeed before encode() is used; calling it again replaces both for a new
 * size. encode() then converts a frame into that picture, runs the codec and copies the result
 * out, so the caller's buffer does not depend on the codec's memory.
 */
#include "base/codec/webm_video_encoder.h"

#include "base/desktop/frame.h"
#include "base/logging.h"

#include <vpx/vp8cx.h>

namespace base {

namespace {

// Each frame claims 80 ms (in microseconds); the muxer keeps the real times.
constexpr unsigned long kFrameDuration = 80000;

constexpr unsigned int kProfile = 2;
// A key frame every 1000 frames: a minute at the recording's pace.
constexpr unsigned int kKeyFrameDistance = 1000;
// In real-time mode a higher value trades quality for speed; 16 is the top of VP8's range.
constexpr int kCpuUsed = 16;

} // namespace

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
    // The old codec goes first, so that after a rejected size encode() returns false and does not
    // go on with the former one.
    codec_.reset();
    picture_.reset();
    size_ = size;
    if (size.isEmpty() || size.width() > Frame::kMaxSide || size.height() > Frame::kMaxSide)
    {
        LOG(WARNING) << "Invalid frame size: " << size;
        return false;
    }

    picture_.create(size);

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

    // The order matters: the library's defaults, then the shared screen settings, then the values
    // that must hold here whatever those set. The configuration has to be complete before
    // vpx_codec_enc_init, while the controls further down need the initialised context.
    setVpxScreenConfig(size_, VPX_CBR, kKeyFrameDistance, &config_);
    config_.g_threads = kVp8EncoderThreads;
    config_.g_profile = kProfile;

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

    // 0 turns the denoiser off.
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
    // The picture was created for size_, so a frame of another size would not fit it. Each path
    // that returns false leaves |encoded| and |is_key| untouched.
    if (!codec_ || !picture_ || frame.size() != size_ || frame.format().bytesPerPixel() != 4)
        return false;

    picture_.convert(frame, 0, 0, size_.width(), size_.height());

    if (vpx_codec_encode(codec_.get(), picture_.image(), 0, kFrameDuration, 0, VPX_DL_REALTIME) !=
        VPX_CODEC_OK)
    {
        LOG(WARNING) << "vpx_codec_encode failed";
        return false;
    }

    // The codec can accept a picture without delivering a packet. That returns false too, but
    // without a log line.
    const vpx_codec_cx_pkt_t* packet = vpxFramePacket(codec_.get());
    if (!packet)
        return false;
    const uint8_t* data = static_cast<const uint8_t*>(packet->data.frame.buf);
    // The packet's buffer belongs to the codec and is valid only until its next call, hence the
    // copy.
    encoded->assign(data, data + packet->data.frame.sz);
    *is_key = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    return true;
}

} // namespace base
