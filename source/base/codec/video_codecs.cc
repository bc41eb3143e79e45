/*
 * Ties each video encoding to its codec classes and turns a viewer's configuration into encoder
 * options. One array backs both the list of encodings and the support check, while the two
 * factories choose classes in switches of their own. An encoding added to the array therefore
 * needs a case in each switch, or it counts as supported yet yields null.
 */
#include "base/codec/video_codecs.h"

#include "base/codec/desktop_util.h"
#include "base/codec/video_decoder_vpx.h"
#include "base/codec/video_decoder_zstd.h"
#include "base/codec/video_encoder_vpx.h"
#include "base/codec/video_encoder_zstd.h"

#include <algorithm>

namespace base {

namespace {

constexpr proto::VideoEncoding kVideoEncodings[] = {
    proto::VIDEO_ENCODING_ZSTD,
    proto::VIDEO_ENCODING_VP8,
    proto::VIDEO_ENCODING_VP9,
};

} // namespace

std::span<const proto::VideoEncoding> videoEncodings()
{
    return kVideoEncodings;
}

bool isSupportedVideoEncoding(proto::VideoEncoding encoding)
{
    return std::find(std::begin(kVideoEncodings), std::end(kVideoEncodings), encoding) !=
           std::end(kVideoEncodings);
}

bool isValidVideoConfig(const proto::DesktopConfig& config)
{
    // Any encoding but zstd passes, even one outside the table, so isSupportedVideoEncoding() has
    // to be asked separately.
    return config.video_encoding() != proto::VIDEO_ENCODING_ZSTD ||
           isValidPixelFormat(config.pixel_format());
}

VideoEncoderOptions videoEncoderOptions(const proto::DesktopConfig& config)
{
    VideoEncoderOptions options;
    // An absent or invalid format leaves the ARGB default in place, so pixelFormatFrom() is given
    // only formats that passed the check.
    if (isValidPixelFormat(config.pixel_format()))
        options.pixel_format = pixelFormatFrom(config.pixel_format());
    // The cast lets an unsigned field carry negative levels: 0xFFFFFFFF becomes -1.
    options.compression_level = static_cast<int32_t>(config.compress_ratio());
    return options;
}

std::unique_ptr<VideoEncoder> createVideoEncoder(proto::VideoEncoding encoding,
                                                 const VideoEncoderOptions& options)
{
    switch (encoding)
    {
        case proto::VIDEO_ENCODING_ZSTD:
            return std::make_unique<VideoEncoderZstd>(options.pixel_format,
                                                      options.compression_level);
        case proto::VIDEO_ENCODING_VP8:
            return VideoEncoderVPX::createVP8();
        case proto::VIDEO_ENCODING_VP9:
            return VideoEncoderVPX::createVP9();
        default:
            return nullptr;
    }
}

std::unique_ptr<VideoDecoder> createVideoDecoder(proto::VideoEncoding encoding)
{
    switch (encoding)
    {
        case proto::VIDEO_ENCODING_ZSTD:
            return std::make_unique<VideoDecoderZstd>();
        case proto::VIDEO_ENCODING_VP8:
        case proto::VIDEO_ENCODING_VP9:
            // One class decodes both VP8 and VP9, so it must be told which one to set up.
            return VideoDecoderVPX::create(encoding);
        default:
            return nullptr;
    }
}

} // namespace base
