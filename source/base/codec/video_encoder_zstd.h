#ifndef BASE_CODEC_VIDEO_ENCODER_ZSTD_H
#define BASE_CODEC_VIDEO_ENCODER_ZSTD_H

#include "base/codec/video_encoder.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"
#include "base/memory/aligned_memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace base {

class PixelTranslator;

// Raw-pixel encoder: the changed rectangles of each frame, translated into the viewer's pixel
// format and compressed as one Zstandard frame per packet.
class VideoEncoderZstd final : public VideoEncoder
{
public:
    // |compression_level| is clamped to 1 … ZSTD_maxCLevel().
    VideoEncoderZstd(const PixelFormat& target_format, int compression_level);
    ~VideoEncoderZstd() override;

    void encode(const Frame* frame, proto::VideoPacket* packet) override;
    void encodeShared(const Frame* frame, SharedFrameEncodings* shared,
                      proto::VideoPacket* packet) override;

    int compressionLevel() const { return compression_level_; }

    // Replaces the compression context (the encoder takes ownership), so that tests can hand
    // in one whose allocations fail.
    void setCompressorForTesting(ZSTD_CCtx* compressor);

private:
    // Compresses |size| bytes into packet.data as one complete frame; on a compression error
    // the packet is left without data.
    bool compressPacket(proto::VideoPacket* packet, const uint8_t* data, size_t size);

    struct CCtxDeleter
    {
        void operator()(ZSTD_CCtx* cctx) const;
    };

    Region region_;
    const PixelFormat target_format_;
    const int compression_level_;
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> compressor_;
    std::unique_ptr<PixelTranslator> translator_;
    std::unique_ptr<uint8_t, AlignedFreeDeleter> translate_buffer_;
    size_t translate_buffer_size_ = 0;
    std::vector<uint8_t> compress_buffer_;
};

} // namespace base

#endif // BASE_CODEC_VIDEO_ENCODER_ZSTD_H
