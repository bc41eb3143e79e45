#ifndef BASE_AUDIO_AUDIO_ENCODER_H
#define BASE_AUDIO_AUDIO_ENCODER_H

#include <cstdint>

namespace proto {
class AudioPacket;
} // namespace proto

namespace base {

// Turns captured raw audio packets into encoded packets for the viewer.
class AudioEncoder
{
public:
    virtual ~AudioEncoder() = default;

    // True when |output| holds encoded data to send; false when there is nothing to send yet or
    // the input was refused (logged).
    virtual bool encode(const proto::AudioPacket& input, proto::AudioPacket* output) = 0;

    // Bits per second of the encoded stream.
    virtual int32_t bitrate() = 0;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_ENCODER_H
