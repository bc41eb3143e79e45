#ifndef BASE_AUDIO_AUDIO_OUTPUT_H
#define BASE_AUDIO_AUDIO_OUTPUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace base {

// Plays 16-bit stereo PCM at 48000 Hz on the default playback device, pulling the samples from a
// data callback on a thread of the output's own.
class AudioOutput
{
public:
    // Fills up to |size| bytes at |data| and answers how many it filled; 0 when nothing is
    // queued. Called on the output's thread only.
    using NeedMoreDataCB = std::function<size_t(uint8_t* data, size_t size)>;

    virtual ~AudioOutput() = default;

    // True when the stream runs.
    virtual bool start() = 0;
    virtual bool stop() = 0;

    // True once playback has ended for good after an error: the callback is not called any
    // more. Any thread.
    bool hasEnded() const { return ended_.load(std::memory_order_acquire); }

    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

protected:
    explicit AudioOutput(const NeedMoreDataCB& need_more_data_cb)
        : need_more_data_cb_(need_more_data_cb)
    {}

    size_t onDataRequest(uint8_t* data, size_t size) { return need_more_data_cb_(data, size); }
    void setEnded() { ended_.store(true, std::memory_order_release); }

private:
    NeedMoreDataCB need_more_data_cb_;
    std::atomic<bool> ended_{false};
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_OUTPUT_H
