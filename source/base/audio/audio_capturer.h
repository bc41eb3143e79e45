#ifndef BASE_AUDIO_AUDIO_CAPTURER_H
#define BASE_AUDIO_AUDIO_CAPTURER_H

#include <functional>
#include <memory>

namespace proto {
class AudioPacket;
} // namespace proto

namespace base {

// Captures what the computer plays and hands it out in raw packets.
class AudioCapturer
{
public:
    // Takes over each captured packet.
    using PacketCapturedCallback = std::function<void(std::unique_ptr<proto::AudioPacket>)>;

    virtual ~AudioCapturer() = default;

    // Starts capturing; false when the first attempt to open the device failed.
    virtual bool start(const PacketCapturedCallback& callback) = 0;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_CAPTURER_H
