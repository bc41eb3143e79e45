/*
 * Decodes VP8 and VP9 packets with libvpx and paints their changed parts into the viewer's frame.
 * create() picks the codec and hands over an initialised context, which decode() relies on. Each
 * decode() feeds one packet to the codec, takes one picture, compares its size with the frame's
 * and converts the dirty rectangles to 32-bit pixels. Packets must come in stream order, since
 * later pictures build on earlier ones.
 */
#include "base/codec/video_decoder_vpx.h"

#include "base/codec/video_decoder_util.h"
#include "base/desktop/frame.h"
#include "base/desktop/pixel_format.h"
#include "base/logging.h"

#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>

#include <thread>

namespace base {

namespace {

// libvpx gives a null detail when it has none to add, and a null char pointer must not be
// streamed.
const char* orNull(const char* text)
{
    return text ? text : "(NULL)";
}

// Converts the dirty rectangles of |image| (8-bit I420 only) into |frame|.
bool convertImage(const proto::VideoPacket& packet, const vpx_image_t* image, Frame* frame)
{
    if (image->fmt != VPX_IMG_FMT_I420)
        return false;

    const uint8_t* y_plane = image->planes[VPX_PLANE_Y];
    const uint8_t* u_plane = image->planes[VPX_PLANE_U];
    const uint8_t* v_plane = image->planes[VPX_PLANE_V];
    const int y_stride = image->stride[VPX_PLANE_Y];
    // Both chroma planes share one stride in I420.
    const int uv_stride = image->stride[VPX_PLANE_U];

    for (const proto::Rect& rect : packet.dirty_rect())
    {
        // This checks against the frame alone; decode() has already found the picture to be of the
        // same size, so the plane reads stay inside too. Rectangles before a refused one are
        // already painted.
        if (!isRectInside(rect, frame->size()))
        {
            LOG(WARNING) << "The rectangle is outside the screen area";
            return false;
        }

        // Chroma has half the resolution both ways: with strides of 64 and 32, a rectangle at (10,
        // 6) starts at luma 6 * 64 + 10 = 394 and chroma 3 * 32 + 5 = 101.
        const ptrdiff_t y_offset = static_cast<ptrdiff_t>(y_stride) * rect.y() + rect.x();
        const ptrdiff_t uv_offset =
            static_cast<ptrdiff_t>(uv_stride) * (rect.y() / 2) + rect.x() / 2;

        libyuv::I420ToARGB(y_plane + y_offset, y_stride, u_plane + uv_offset, uv_stride,
                           v_plane + uv_offset, uv_stride,
                           frame->frameDataAtPos(Point(rect.x(), rect.y())), frame->stride(),
                           rect.width(), rect.height());
    }

    return true;
}

} // namespace

void VideoDecoderVPX::CodecDeleter::operator()(vpx_codec_ctx_t* codec) const
{
    // The order matters: vpx_codec_destroy() frees the codec's internals through the context, but
    // not the context itself.
    vpx_codec_destroy(codec);
    delete codec;
}

VideoDecoderVPX::VideoDecoderVPX(proto::VideoEncoding encoding)
{
    LOG(INFO) << "VPX(" << encoding << ") Ctor";
}

VideoDecoderVPX::~VideoDecoderVPX()
{
    LOG(INFO) << "Dtor";
}

// static
unsigned int VideoDecoderVPX::threadCount(unsigned int hardware_threads)
{
    if (hardware_threads >= 12)
        return 8;
    if (hardware_threads >= 8)
        return 4;
    return 2;
}

// static
std::unique_ptr<VideoDecoderVPX> VideoDecoderVPX::create(proto::VideoEncoding encoding)
{
    // hardware_concurrency() may return 0, for which threadCount() gives 2.
    return create(encoding, std::thread::hardware_concurrency());
}

// static
std::unique_ptr<VideoDecoderVPX> VideoDecoderVPX::create(proto::VideoEncoding encoding,
                                                         unsigned int hardware_threads)
{
    vpx_codec_iface_t* iface = nullptr;
    if (encoding == proto::VIDEO_ENCODING_VP8)
        iface = vpx_codec_vp8_dx();
    else if (encoding == proto::VIDEO_ENCODING_VP9)
        iface = vpx_codec_vp9_dx();

    if (!iface)
    {
        LOG(ERROR) << "Unsupported video encoding: " << encoding;
        return nullptr;
    }

    // The constructor is private, so std::make_unique cannot call it.
    std::unique_ptr<VideoDecoderVPX> decoder(new VideoDecoderVPX(encoding));

    vpx_codec_dec_cfg_t config = {};
    config.threads =
        encoding == proto::VIDEO_ENCODING_VP8 ? kVp8Threads : threadCount(hardware_threads);
    // Zero stands for an unknown size; the codec reads the real one from the stream.
    config.w = 0;
    config.h = 0;

    auto codec = std::make_unique<vpx_codec_ctx_t>();
    const vpx_codec_err_t ret = vpx_codec_dec_init(codec.get(), iface, &config, 0);
    if (ret != VPX_CODEC_OK)
    {
        // The context is only destroyed after a successful initialisation.
        LOG(ERROR) << "vpx_codec_dec_init failed: " << ret << " (" << vpx_codec_err_to_string(ret)
                   << ")";
        return nullptr;
    }
    // From here CodecDeleter owns the context; until now a plain unique_ptr did, which frees it
    // without vpx_codec_destroy().
    decoder->codec_.reset(codec.release());
    return decoder;
}

bool VideoDecoderVPX::decode(const proto::VideoPacket& packet, Frame* frame)
{
    if (frame->format().bytesPerPixel() != kBytesPerPixel)
    {
        LOG(ERROR) << "Unsupported target frame format: " << frame->format();
        return false;
    }

    const vpx_codec_err_t ret =
        vpx_codec_decode(codec_.get(), reinterpret_cast<const uint8_t*>(packet.data().data()),
                         static_cast<unsigned int>(packet.data().size()), nullptr, 0);
    if (ret != VPX_CODEC_OK)
    {
        LOG(WARNING) << "Decoding failed: " << orNull(vpx_codec_error(codec_.get())) << "\n"
                     << "Details: " << orNull(vpx_codec_error_detail(codec_.get()));
        return false;
    }

    // Only the first picture of a packet is shown.
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* image = vpx_codec_get_frame(codec_.get(), &iter);
    if (!image)
    {
        LOG(WARNING) << "No video frame decoded";
        return false;
    }

    // d_w and d_h are the visible size, without the buffer's padding. They are unsigned, hence the
    // signed 64-bit comparison.
    if (static_cast<int64_t>(image->d_w) != frame->size().width() ||
        static_cast<int64_t>(image->d_h) != frame->size().height())
    {
        LOG(WARNING) << "Size of the encoded frame doesn't match size in the header";
        return false;
    }

    return convertImage(packet, image, frame);
}

} // namespace base
