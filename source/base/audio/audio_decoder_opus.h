#ifndef BASE_AUDIO_AUDIO_DECODER_OPUS_H
#define BASE_AUDIO_AUDIO_DECODER_OPUS_H

#include "base/audio/audio_decoder.h"

#include <cstdint>
#include <memory>

struct OpusDecoder;

namespace base {

// Decodes packets of Opus frames (one or two channels at 48000 Hz) into one PCM packet each. The
// decoder state lives until the packets' channels or rate change or a frame fails to decode.
class AudioDecoderOpus final : public AudioDecoder
{
public:
    // Frames one packet may carry.
    static constexpr int kMaxFramesPerPacket = 100;

    AudioDecoderOpus();
    ~AudioDecoderOpus() final;

    std::unique_ptr<proto::AudioPacket> decode(const proto::AudioPacket& packet) final;

private:
    // False when the packet's channels and rate are not decoded.
    bool resetForPacket(const proto::AudioPacket& packet);
    bool initDecoder();
    void destroyDecoder();

    struct OpusDecoderDeleter
    {
        void operator()(OpusDecoder* decoder) const;
    };

    int32_t sampling_rate_ = 0;
    int32_t channels_ = 0;
    // The stored channels and rate were refused; so is every packet that repeats them.
    bool parameters_refused_ = false;
    std::unique_ptr<OpusDecoder, OpusDecoderDeleter> decoder_;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_DECODER_OPUS_H
