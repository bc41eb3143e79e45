#ifndef BASE_AUDIO_AUDIO_VOLUME_FILTER_H
#define BASE_AUDIO_AUDIO_VOLUME_FILTER_H

#include <cstdint>

namespace base {

// Applies the system's volume to captured samples and drops long silence: silent blocks pass
// for one second and are dropped after that until sound returns.
class AudioVolumeFilter
{
public:
    virtual ~AudioVolumeFilter();

    // The level to apply, 0 (muted) to 1.
    virtual float audioLevel() = 0;

    // Starts a new stream: resets the silence count.
    void initialize(int channels, int sampling_rate);

    // Scales |frames| interleaved frames in place; false when the block is to be dropped.
    bool apply(int16_t* samples, int frames);

private:
    // A sample whose absolute value is at most this is silent.
    const int32_t silence_threshold_ = 2;
    // Silent samples after which blocks are dropped: one second.
    int32_t silence_limit_ = 0;
    // Silent samples since the last block with sound; stops counting past the limit.
    int32_t silent_samples_ = 0;
    int32_t channels_ = 0;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_VOLUME_FILTER_H
