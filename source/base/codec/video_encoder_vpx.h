#ifndef BASE_CODEC_VIDEO_ENCODER_VPX_H
#define BASE_CODEC_VIDEO_ENCODER_VPX_H

#include "base/codec/video_encoder.h"
#include "base/codec/vpx_picture.h"
#include "base/desktop/region.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace base {

// VP8 or VP9 encoder. It keeps one I420 picture of the screen, converts into it only the
// changed rectangles of each frame, and tells the codec through an active map which 16 × 16
// blocks may have changed. Codec failures are logged and leave the packet without data.
class VideoEncoderVPX final : public VideoEncoder
{
public:
    static std::unique_ptr<VideoEncoderVPX> createVP8();
    static std::unique_ptr<VideoEncoderVPX> createVP9();

    ~VideoEncoderVPX() override;

    void encode(const Frame* frame, proto::VideoPacket* packet) override;

private:
    explicit VideoEncoderVPX(proto::VideoEncoding encoding);

    void createVp8Codec(const Size& size);
    void createVp9Codec(const Size& size);
    void prepareImageAndActiveMap(bool size_changed, const Frame* frame,
                                  proto::VideoPacket* packet);

    vpx_codec_enc_cfg_t config_;
    VpxCodec codec_;
    std::vector<uint8_t> active_map_storage_;
    vpx_active_map_t active_map_;
    VpxPicture picture_;
    // The rectangles of the current frame; a member so its storage is reused.
    Region region_;
};

} // namespace base

#endif // BASE_CODEC_VIDEO_ENCODER_VPX_H
