#ifndef BASE_CODEC_VIDEO_DECODER_ZSTD_H
#define BASE_CODEC_VIDEO_DECODER_ZSTD_H

#include "base/codec/video_decoder.h"

#include <memory>

typedef struct ZSTD_DCtx_s ZSTD_DStream;

namespace base {

class FrameAligned;
class PixelTranslator;

// Raw-pixel decoder: each packet's data is one Zstandard stream holding the rows of every dirty
// rectangle in the host's pixel format. The stream is decompressed in one go into the memory of
// a source picture kept in that format (made at each format, as large as the host's screen), the
// rectangles packed one after the other as they come; each is then translated from there into
// the viewer's frame.
class VideoDecoderZstd final : public VideoDecoder
{
public:
    VideoDecoderZstd();
    ~VideoDecoderZstd() override;

    bool decode(const proto::VideoPacket& packet, Frame* target_frame) override;

private:
    // Replaces the source picture and the translator from the packet's format; either may be
    // left empty when the host's size or pixel format is refused.
    void applyFormat(const proto::VideoPacketFormat& format);

    struct DStreamDeleter
    {
        void operator()(ZSTD_DStream* stream) const;
    };

    std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream_;
    std::unique_ptr<PixelTranslator> translator_;
    std::unique_ptr<FrameAligned> source_frame_;
};

} // namespace base

#endif // BASE_CODEC_VIDEO_DECODER_ZSTD_H
