// The one table of video codecs: which encodings this build offers, the encoder and decoder of
// each, and the checks of what a viewer asks of them. The sessions and their test peers ask the
// table instead of naming codec classes.

#ifndef BASE_CODEC_VIDEO_CODECS_H
#define BASE_CODEC_VIDEO_CODECS_H

#include "base/codec/video_decoder.h"
#include "base/codec/video_encoder.h"
#include "base/desktop/pixel_format.h"
#include "proto/desktop.pb.h"

#include <cstdint>
#include <memory>
#include <span>

namespace base {

// What an encoder is made with besides its encoding. Only raw pixels (zstd) read it.
struct VideoEncoderOptions
{
    // The viewer's pixel format; raw pixels are sent in it.
    PixelFormat pixel_format = PixelFormat::ARGB();
    // The compressor's level; the encoder clamps it to what the compressor offers.
    int32_t compression_level = 1;
};

// Every encoding both sides can make and read, each once: zstd, VP8, VP9.
std::span<const proto::VideoEncoding> videoEncodings();

// True when |encoding| is in videoEncodings().
bool isSupportedVideoEncoding(proto::VideoEncoding encoding);

// True when |config| can be followed: for raw pixels its pixel format must be one the
// translator can convert to (an absent format is all zeros and is refused); the other
// encodings do not read the pixel format.
bool isValidVideoConfig(const proto::DesktopConfig& config);

// The encoder options a viewer's configuration asks for: its pixel format (when valid) and its
// compression ratio, read as a signed number, as the level.
VideoEncoderOptions videoEncoderOptions(const proto::DesktopConfig& config);

// A new encoder for |encoding|, or null when the encoding is not supported (no log line: the
// caller says why it asked).
std::unique_ptr<VideoEncoder> createVideoEncoder(proto::VideoEncoding encoding,
                                                 const VideoEncoderOptions& options = {});

// A new decoder for |encoding|, or null when the encoding is not supported or the codec cannot
// be set up (the decoder logs that failure).
std::unique_ptr<VideoDecoder> createVideoDecoder(proto::VideoEncoding encoding);

} // namespace base

#endif // BASE_CODEC_VIDEO_CODECS_H
