#ifndef BASE_AUDIO_AUDIO_PLAYER_H
#define BASE_AUDIO_AUDIO_PLAYER_H

#include "base/audio/audio_output.h"
#include "proto/desktop.pb.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace base {

// Plays the PCM packets of the remote computer's sound. The session's thread appends packets;
// the output's render thread takes them; the two meet only in one short locked exchange of the
// queues. At most about a second of sound waits (older packets give way to newer ones), and none
// once the output has ended.
class AudioPlayer
{
public:
    using OutputFactory =
        std::function<std::unique_ptr<AudioOutput>(const AudioOutput::NeedMoreDataCB&)>;

    ~AudioPlayer();

    // A started player on the default playback device, or null (after a log line).
    static std::unique_ptr<AudioPlayer> create();
    // The same on an output made by |factory|.
    static std::unique_ptr<AudioPlayer> create(const OutputFactory& factory);

    // Takes one PCM packet (16-bit samples at 48000 Hz, one data entry). Session's thread.
    void addPacket(std::unique_ptr<proto::AudioPacket> packet);

    // The output's data callback: fills up to |size| bytes and answers how many. Render thread.
    size_t onDataRequest(uint8_t* data, size_t size);

    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

private:
    using PacketQueue = std::deque<std::unique_ptr<proto::AudioPacket>>;

    AudioPlayer() = default;
    bool init(const OutputFactory& factory);

    std::mutex incoming_queue_lock_;
    PacketQueue incoming_queue_;
    size_t incoming_queue_bytes_ = 0;

    // The render thread's alone.
    PacketQueue playing_queue_;
    size_t source_pos_ = 0;

    // Last: destroyed first, so its render thread has ended before the queues go.
    std::unique_ptr<AudioOutput> output_;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_PLAYER_H
