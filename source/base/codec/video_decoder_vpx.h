#ifndef BASE_CODEC_VIDEO_DECODER_VPX_H
#define BASE_CODEC_VIDEO_DECODER_VPX_H

#include "base/codec/video_decoder.h"

#include <vpx/vpx_decoder.h>

#include <memory>

namespace base {

// VP8 or VP9 decoder. The codec decodes the whole picture (keeping its own reference state from
// packet to packet); only the packet's dirty rectangles are converted into the viewer's frame.
class VideoDecoderVPX final : public VideoDecoder
{
public:
    // Null, after an ERROR, when |encoding| is neither VP8 nor VP9 or the codec cannot be set
    // up. |hardware_threads| is the machine's count of hardware threads (0 when unknown).
    static std::unique_ptr<VideoDecoderVPX> create(proto::VideoEncoding encoding,
                                                   unsigned int hardware_threads);
    static std::unique_ptr<VideoDecoderVPX> create(proto::VideoEncoding encoding);

    // Decoding threads of a VP9 decoder for a machine with |hardware_threads|: 8 from 12 up, 4
    // from 8 up, else 2. A VP8 decoder decodes on the caller's thread alone (kVp8Threads).
    static unsigned int threadCount(unsigned int hardware_threads);

    // VP8's decoding threads wait for the row above by spinning on it, as its encoding threads
    // do (kVp8EncoderThreads): on a screen frame of a few changed blocks they spin for most of
    // the call (a profile of the client in the editor session: over 95 % of its decoding time),
    // far longer on a busy machine. One thread gives the same picture for a fraction of the CPU.
    static constexpr unsigned int kVp8Threads = 1;

    ~VideoDecoderVPX() override;

    bool decode(const proto::VideoPacket& packet, Frame* frame) override;

private:
    explicit VideoDecoderVPX(proto::VideoEncoding encoding);

    struct CodecDeleter
    {
        void operator()(vpx_codec_ctx_t* codec) const;
    };

    std::unique_ptr<vpx_codec_ctx_t, CodecDeleter> codec_;
};

} // namespace base

#endif // BASE_CODEC_VIDEO_DECODER_VPX_H
