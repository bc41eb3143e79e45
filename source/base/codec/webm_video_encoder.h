#ifndef BASE_CODEC_WEBM_VIDEO_ENCODER_H
#define BASE_CODEC_WEBM_VIDEO_ENCODER_H

#include "base/desktop/size.h"
#include "base/memory/aligned_memory.h"

#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace base {

class Frame;

// The VP8 encoder of recordings: one I420 picture the size of the recorded frames, converted
// from each frame whole and encoded in real time at a constant bit rate.
class WebmVideoEncoder
{
public:
    WebmVideoEncoder();
    ~WebmVideoEncoder();

    // Builds the picture and the codec for frames of |size|; false after a log line.
    bool init(const Size& size);

    // Converts |frame| (32-bit pixels of the size given to init) and encodes it: |encoded|
    // receives the compressed frame and |is_key| whether it is a key frame. False when the codec
    // refused or produced no frame.
    bool encode(const Frame& frame, std::vector<uint8_t>* encoded, bool* is_key);

    WebmVideoEncoder(const WebmVideoEncoder&) = delete;
    WebmVideoEncoder& operator=(const WebmVideoEncoder&) = delete;

private:
    bool createCodec();

    struct CodecDeleter
    {
        void operator()(vpx_codec_ctx_t* codec) const;
    };

    Size size_;
    std::unique_ptr<vpx_image_t> image_;
    std::unique_ptr<uint8_t, AlignedFreeDeleter> image_buffer_;
    vpx_codec_enc_cfg_t config_ = {};
    std::unique_ptr<vpx_codec_ctx_t, CodecDeleter> codec_;
};

} // namespace base

#endif // BASE_CODEC_WEBM_VIDEO_ENCODER_H
