/*
 * Decides for each captured block whether it passes, and scales it in place by the level that the
 * subclass reports. Silence is judged on the samples as captured, before the level is asked for: a
 * block dropped for silence never queries it, and a loud block restarts the count even while
 * muted. initialize() must run first, because with channels_ at 0 no sample is examined or scaled.
 */
#include "base/audio/audio_volume_filter.h"

#include <cstdlib>

namespace base {

namespace {

// The level scales samples in 16.16 fixed point.
constexpr int kLevelShift = 16;
constexpr float kLevelScale = 1 << kLevelShift;

} // namespace

AudioVolumeFilter::~AudioVolumeFilter() = default;

void AudioVolumeFilter::initialize(int channels, int sampling_rate)
{
    silent_samples_ = 0;
    silence_limit_ = channels * sampling_rate;
    channels_ = channels;
}

bool AudioVolumeFilter::apply(int16_t* samples, int frames)
{
    if (frames <= 0)
        return false;

    const int64_t count = static_cast<int64_t>(frames) * channels_;
    bool silent = true;
    for (int64_t i = 0; i < count; ++i)
    {
        if (std::abs(samples[i]) > silence_threshold_)
        {
            silent = false;
            break;
        }
    }

    if (!silent)
    {
        silent_samples_ = 0;
    }
    else
    {
        // Saturates just past the limit, so that hours of silence cannot wrap the count around
        // and let silence through again.
        const int64_t total = static_cast<int64_t>(silent_samples_) + count;
        silent_samples_ = static_cast<int32_t>(total > static_cast<int64_t>(silence_limit_)
                                                   ? static_cast<int64_t>(silence_limit_) + 1
                                                   : total);
        if (silent_samples_ > silence_limit_)
            return false;
    }

    const float level = audioLevel();
    if (level == 0.0f)
        return false;
    if (level == 1.0f)
        return true;

    // Below a level of 1 the factor is at most 65535, so even -32768 * 65535 fits in 32 bits.
    const int32_t factor = static_cast<int32_t>(level * kLevelScale);
    for (int64_t i = 0; i < count; ++i)
        samples[i] = static_cast<int16_t>((samples[i] * factor) >> kLevelShift);
    return true;
}

} // namespace base
