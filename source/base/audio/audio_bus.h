#ifndef BASE_AUDIO_AUDIO_BUS_H
#define BASE_AUDIO_AUDIO_BUS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory/aligned_memory.h"

namespace base {

// Planar float audio: one array of samples per channel. A bus made by Create owns its storage,
// every channel 16-byte aligned; a wrapper bus only points at channel arrays set from outside.
// Ranges are checked: a read or write outside the bus is a fatal check.
class AudioBus
{
public:
    static constexpr int kMaxChannels = 32;
    static constexpr size_t kChannelAlignment = 16;

    // Owns channels × frames samples (frames rounded up to a multiple of 4 per channel); the
    // samples are not cleared.
    static std::unique_ptr<AudioBus> Create(int channels, int frames);

    // A wrapper: |channels| null channel pointers and 0 frames until set.
    explicit AudioBus(int channels);
    virtual ~AudioBus();

    // Wrapper only.
    void set_frames(int frames);
    void SetChannelData(int channel, float* data);

    float* channel(int channel) { return channel_data_[static_cast<size_t>(channel)]; }
    const float* channel(int channel) const { return channel_data_[static_cast<size_t>(channel)]; }
    int channels() const { return static_cast<int>(channel_data_.size()); }
    int frames() const { return frames_; }

    void ZeroRange(int start_frame, int frames);

    // Frames 0 .. frames - 1 of every channel from interleaved signed 16-bit samples: a negative
    // value scales by 1 / 32768, any other by 1 / 32767.
    void ReadInterleavedS16(const int16_t* source, int frames);
    // Frames 0 .. frames - 1 to interleaved signed 16-bit samples, clipped to [-1, 1] and
    // truncated toward zero.
    void WriteInterleavedS16(int frames, int16_t* destination) const;

    static void CheckOverflow(int start_frame, int frames, int total_frames);

private:
    AudioBus(int channels, int frames);

    std::unique_ptr<float, AlignedFreeDeleter> data_;
    std::vector<float*> channel_data_;
    int frames_;
    bool can_set_channel_data_;

    AudioBus(const AudioBus&) = delete;
    AudioBus& operator=(const AudioBus&) = delete;
};

// Fatal unless 0 < channels <= kMaxChannels and frames > 0.
void ValidateConfig(int channels, int frames);

} // namespace base

#endif // BASE_AUDIO_AUDIO_BUS_H
