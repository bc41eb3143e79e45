// What the VP8 and VP9 encoders of the session and of the recording share: the planar picture
// the codec reads, the owned codec context, the settings every screen encoder starts from, and
// the reading of the codec's output.

#ifndef BASE_CODEC_VPX_PICTURE_H
#define BASE_CODEC_VPX_PICTURE_H

#include "base/desktop/size.h"
#include "base/memory/aligned_memory.h"

#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>

namespace base {

class Frame;

// Destroys a codec context and frees it. A context whose initialisation failed must be freed
// without this (release it and delete it).
struct VpxCodecDeleter
{
    void operator()(vpx_codec_ctx_t* codec) const;
};
using VpxCodec = std::unique_ptr<vpx_codec_ctx_t, VpxCodecDeleter>;

// One 4:2:0 picture for the codec, made anew for every frame size: the luma plane's stride and
// rows rounded up to whole 16 × 16 macroblocks, the chroma planes half as many rows with a
// stride rounded up to 16 bytes, in one buffer (Y, then U, then V) filled with mid-grey, so
// that the codec starts from a flat picture before any pixel is converted.
class VpxPicture
{
public:
    VpxPicture() = default;

    void create(const Size& size);
    void reset();

    vpx_image_t* image() const { return image_.get(); }
    explicit operator bool() const { return image_ != nullptr; }

    // Converts |rect|'s pixels of |frame| (32-bit ARGB, the frame as large as the picture) into
    // the planes. |rect| starts on even coordinates, so that it covers whole chroma samples.
    void convert(const Frame& frame, int x, int y, int width, int height);

    VpxPicture(const VpxPicture&) = delete;
    VpxPicture& operator=(const VpxPicture&) = delete;

private:
    std::unique_ptr<vpx_image_t> image_;
    std::unique_ptr<uint8_t, AlignedFreeDeleter> storage_;
};

// Libvpx's threads for a VP9 encoder: half of the machine's processors, at least one.
unsigned int vpxEncoderThreads();

// Libvpx's threads for a VP8 encoder: one. VP8's threads take the macroblock rows in turn and
// wait for the row above by spinning on it. A screen frame changes a few blocks, so the rows go
// by quickly and the threads spend the frame spinning on each other (a profile of the host's
// editor session: over 95 % of its encoding time), and on a busy machine a thread that spins on
// one the scheduler put aside burns a whole time slice. One thread encodes such a frame in a
// fraction of that CPU and never waits on another. The price: a whole 1920 x 1080 picture (a
// new window, a scroll of the whole screen) takes about 1.5 times as long on an idle machine.
inline constexpr unsigned int kVp8EncoderThreads = 1;

// The settings every screen encoder starts from: |size|, a microsecond time base, one pass and
// no lag, vpxEncoderThreads() (a VP8 encoder then sets kVp8EncoderThreads), quantizers 20 to 30
// around 1000 kbit/s with 100 % undershoot and 15 % overshoot, no dropped frames, and key frames
// exactly |key_frame_distance| apart.
void setVpxScreenConfig(const Size& size, vpx_rc_mode rate_control, unsigned int key_frame_distance,
                        vpx_codec_enc_cfg_t* config);

// The first compressed frame of the codec's output after an encode call, or null; the rest of
// that call's output is passed over.
const vpx_codec_cx_pkt_t* vpxFramePacket(vpx_codec_ctx_t* codec);

} // namespace base

#endif // BASE_CODEC_VPX_PICTURE_H
