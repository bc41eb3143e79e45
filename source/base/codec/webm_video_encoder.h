#ifndef BASE_CODEC_WEBM_VIDEO_ENCODER_H
#define BASE_CODEC_WEBM_VIDEO_ENCODER_H

#include "base/codec/vpx_picture.h"
#include "base/desktop/size.h"

#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace base {

class Frame;

// The VP8 encoder of recordings: one I420 picture the size of the recorded frames, converted
// from each frame whole and encoded in real time at a constant bit rate, with a key frame every
// 1000 frames so that players can seek. It shares the picture, the settings and the reading of
// the codec's output with the session's encoder (VideoEncoderVPX); it differs where a file
// differs from a stream: the whole frame each time (recorded frames carry no changed region),
// constant bit rate, regular key frames and their flag for the muxer's cues.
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

    Size size_;
    VpxPicture picture_;
    vpx_codec_enc_cfg_t config_ = {};
    VpxCodec codec_;
};

} // namespace base

#endif // BASE_CODEC_WEBM_VIDEO_ENCODER_H
