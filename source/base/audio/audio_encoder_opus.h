#ifndef BASE_AUDIO_AUDIO_ENCODER_OPUS_H
#define BASE_AUDIO_AUDIO_ENCODER_OPUS_H

#include <cstdint>
#include <memory>

#include "base/audio/audio_encoder.h"

struct OpusEncoder;

namespace base {

class AudioBus;
class MultiChannelResampler;

// Encodes 16-bit PCM of one or two channels at 44100, 48000, 96000 or 192000 Hz into 20 ms Opus
// frames at 48000 Hz, resampling other rates first. Frames are cut across packet boundaries: the
// samples of a packet that do not fill a frame wait for the next packet. Used on one thread.
class AudioEncoderOpus final : public AudioEncoder
{
public:
    AudioEncoderOpus();
    ~AudioEncoderOpus() final;

    bool encode(const proto::AudioPacket& input, proto::AudioPacket* output) final;
    int32_t bitrate() final;

private:
    // Makes the encoder for the packet's channels and rate when they changed; false when there
    // is no encoder for them.
    bool resetForPacket(const proto::AudioPacket& input);
    void initEncoder();
    void destroyEncoder();
    // The resampler's read callback.
    void pullInput(int frame_delay, AudioBus* audio_bus);

    struct OpusEncoderDeleter
    {
        void operator()(OpusEncoder* encoder) const;
    };

    int32_t sampling_rate_ = 0;
    int32_t channels_ = 2;
    std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder_;
    // Input frames per 20 ms at the input rate.
    int32_t frame_size_ = 0;

    std::unique_ptr<MultiChannelResampler> resampler_;
    std::unique_ptr<int16_t[]> resample_buffer_;
    std::unique_ptr<AudioBus> resampler_bus_;
    // The interleaved input the resampler reads during one Resample call, and how far it got.
    const int16_t* resampling_data_ = nullptr;
    int32_t resampling_data_size_ = 0;
    int32_t resampling_data_pos_ = 0;

    // Frames of earlier packets that did not fill a frame yet.
    std::unique_ptr<int16_t[]> leftover_buffer_;
    int32_t leftover_buffer_size_ = 0;
    int32_t leftover_samples_ = 0;

    AudioEncoderOpus(const AudioEncoderOpus&) = delete;
    AudioEncoderOpus& operator=(const AudioEncoderOpus&) = delete;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_ENCODER_OPUS_H
