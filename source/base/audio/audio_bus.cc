/*
 * Stores planar float audio and converts it to and from interleaved 16-bit samples. An owning bus
 * puts its channels one after another in a single aligned block, while a wrapper starts with null
 * pointers and needs both set_frames and SetChannelData for every channel before samples are
 * touched. Either way the samples are reached through channel_data_, so the conversions and
 * ZeroRange need not know which kind they work on. They pass their range to CheckOverflow before
 * touching a sample.
 */
#include "base/audio/audio_bus.h"

#include <cstring>

#include "base/logging.h"

namespace base {

namespace {

// Channels start on a multiple of this many floats, which keeps them 16-byte aligned.
constexpr int kFrameAlignment = 4;

// int16_t reaches one step further below zero than above, so each side has its own scale: -32768
// gives -1.0 and 32767 gives 1.0.
constexpr float kS16ToFloatNegative = 1.0f / 32768.0f;
constexpr float kS16ToFloatPositive = 1.0f / 32767.0f;

int paddedFrames(int frames)
{
    // Rounds up to a multiple of 4: 10 gives 13 / 4 * 4 = 12, and 12 stays 12.
    return (frames + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
}

} // namespace

void ValidateConfig(int channels, int frames)
{
    constexpr int kMaxChannels = AudioBus::kMaxChannels;
    CHECK_GT(frames, 0);
    CHECK_GT(channels, 0);
    CHECK_LE(channels, kMaxChannels);
}

// static
std::unique_ptr<AudioBus> AudioBus::Create(int channels, int frames)
{
    return std::unique_ptr<AudioBus>(new AudioBus(channels, frames));
}

AudioBus::AudioBus(int channels, int frames) : frames_(frames), can_set_channel_data_(false)
{
    // Runs before the casts to size_t below, where a negative count would become a huge one.
    ValidateConfig(channels, frames);

    const size_t padded = static_cast<size_t>(paddedFrames(frames));
    data_.reset(static_cast<float*>(
        alignedAlloc(sizeof(float) * padded * static_cast<size_t>(channels), kChannelAlignment)));

    channel_data_.reserve(static_cast<size_t>(channels));
    for (size_t i = 0; i < static_cast<size_t>(channels); ++i)
        channel_data_.push_back(data_.get() + i * padded);
}

// A negative count is clamped to 0 so that the vector can be built and the check in the body
// reports it.
AudioBus::AudioBus(int channels)
    : channel_data_(static_cast<size_t>(channels > 0 ? channels : 0), nullptr),
      frames_(0),
      can_set_channel_data_(true)
{
    CHECK_GT(channels, 0);
}

AudioBus::~AudioBus() = default;

void AudioBus::set_frames(int frames)
{
    CHECK(can_set_channel_data_);
    ValidateConfig(static_cast<int>(channel_data_.size()), frames);
    frames_ = frames;
}

void AudioBus::SetChannelData(int channel, float* data)
{
    CHECK(can_set_channel_data_);
    CHECK(data);
    CHECK_GE(channel, 0);
    CHECK_LT(static_cast<size_t>(channel), channel_data_.size());
    channel_data_[static_cast<size_t>(channel)] = data;
}

void AudioBus::ZeroRange(int start_frame, int frames)
{
    // An empty range may start right at the end: start 10 with 0 frames passes on a bus of 10.
    CheckOverflow(start_frame, frames, frames_);
    if (frames <= 0)
        return;
    for (float* data : channel_data_)
        std::memset(data + start_frame, 0, sizeof(float) * static_cast<size_t>(frames));
}

void AudioBus::ReadInterleavedS16(const int16_t* source, int frames)
{
    CheckOverflow(0, frames, frames_);
    const size_t channels = channel_data_.size();
    for (size_t ch = 0; ch < channels; ++ch)
    {
        float* destination = channel_data_[ch];
        // Starts at the channel's own offset and steps over a whole frame: of two channels,
        // channel 1 reads samples 1, 3, 5.
        const int16_t* sample = source + ch;
        for (int i = 0; i < frames; ++i, sample += channels)
        {
            const int16_t value = *sample;
            destination[i] =
                static_cast<float>(value) * (value < 0 ? kS16ToFloatNegative : kS16ToFloatPositive);
        }
    }
}

void AudioBus::WriteInterleavedS16(int frames, int16_t* destination) const
{
    CheckOverflow(0, frames, frames_);
    const size_t channels = channel_data_.size();
    for (size_t ch = 0; ch < channels; ++ch)
    {
        const float* source = channel_data_[ch];
        int16_t* sample = destination + ch;
        for (int i = 0; i < frames; ++i, sample += channels)
        {
            const float value = source[i];
            // Clipped before the casts, since converting a float that does not fit int16_t is
            // undefined. 0.5 becomes 16383.5 and is cut to 16383, while -0.5 becomes exactly
            // -16384.
            if (value <= -1.0f)
                *sample = INT16_MIN;
            else if (value >= 1.0f)
                *sample = INT16_MAX;
            else if (value < 0.0f)
                *sample = static_cast<int16_t>(value * 32768.0f);
            else
                *sample = static_cast<int16_t>(value * 32767.0f);
        }
    }
}

// static
void AudioBus::CheckOverflow(int start_frame, int frames, int total_frames)
{
    CHECK_GE(start_frame, 0);
    CHECK_GE(frames, 0);
    // A wrapper whose frame count was never set fails here, even for an empty range.
    CHECK_GT(total_frames, 0);
    // In 64 bits, so that two large operands cannot wrap past the checks.
    const int64_t sum = static_cast<int64_t>(start_frame) + frames;
    CHECK_LE(sum, total_frames);
    CHECK_GE(sum, 0);
}

} // namespace base
