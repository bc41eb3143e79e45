#ifndef BASE_AUDIO_MULTI_CHANNEL_RESAMPLER_H
#define BASE_AUDIO_MULTI_CHANNEL_RESAMPLER_H

#include <functional>
#include <memory>
#include <vector>

namespace base {

class AudioBus;
class SincResampler;

// Resamples several channels from one source: one sinc resampler per channel, kept in step so
// that a single read of the source feeds every channel. Not thread-safe: one thread uses it.
class MultiChannelResampler
{
public:
    // Fills every channel of |destination| with destination->frames() samples. |frame_delay| is
    // the number of output frames already produced by the current Resample call.
    using ReadCallback = std::function<void(int frame_delay, AudioBus* destination)>;

    // Every read asks the source for this many frames.
    static constexpr int kRequestFrames = 512;

    MultiChannelResampler(int channels, double io_ratio, ReadCallback read_callback);
    virtual ~MultiChannelResampler();

    // Writes |frames| frames into every channel of |destination|.
    void Resample(int frames, AudioBus* destination);

private:
    void ReadChannel(int channel, int frames, float* destination);

    const ReadCallback read_callback_;
    std::vector<std::unique_ptr<SincResampler>> resamplers_;
    // Channels 1 .. n - 1 of the source between the read for channel 0 and the other channels'
    // copies of it.
    std::unique_ptr<AudioBus> resampler_bus_;
    // All channels of one read: channel 0 writes straight into channel 0's resampler.
    std::unique_ptr<AudioBus> wrapper_bus_;
    int output_frames_ready_ = 0;

    MultiChannelResampler(const MultiChannelResampler&) = delete;
    MultiChannelResampler& operator=(const MultiChannelResampler&) = delete;
};

} // namespace base

#endif // BASE_AUDIO_MULTI_CHANNEL_RESAMPLER_H
