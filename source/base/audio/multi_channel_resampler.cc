/*
 * Runs one resampler per channel over a shared read of the source. Resample() asks the channels in
 * order for the same chunk; when channel 0 needs input, its ReadChannel() calls the source once
 * for all channels, and the later channels copy their part of that read. This relies on channel 0
 * going first.
 */
#include "base/audio/multi_channel_resampler.h"

#include <algorithm>
#include <cstring>

#include "base/audio/audio_bus.h"
#include "base/audio/sinc_resampler.h"
#include "base/logging.h"

namespace base {

MultiChannelResampler::MultiChannelResampler(int channels, double io_ratio,
                                             ReadCallback read_callback)
    : read_callback_(std::move(read_callback))
{
    resamplers_.reserve(static_cast<size_t>(channels > 0 ? channels : 0));
    for (int channel = 0; channel < channels; ++channel)
    {
        resamplers_.push_back(std::make_unique<SincResampler>(
            io_ratio, kRequestFrames, [this, channel](int frames, float* destination) {
                ReadChannel(channel, frames, destination);
            }));
    }

    // Channel 0 gets its memory only in ReadChannel(), anew at each read.
    wrapper_bus_ = std::make_unique<AudioBus>(channels);
    wrapper_bus_->set_frames(kRequestFrames);

    if (channels > 1)
    {
        resampler_bus_ = AudioBus::Create(channels - 1, kRequestFrames);
        for (int channel = 0; channel < resampler_bus_->channels(); ++channel)
        {
            wrapper_bus_->SetChannelData(channel + 1, resampler_bus_->channel(channel));
        }
    }
}

MultiChannelResampler::~MultiChannelResampler() = default;

void MultiChannelResampler::Resample(int frames, AudioBus* destination)
{
    CHECK_EQ(static_cast<size_t>(destination->channels()), resamplers_.size());
    AudioBus::CheckOverflow(0, frames, destination->frames());

    // A lone channel has no other to keep step with, so one call may span several blocks.
    if (resamplers_.size() == 1)
    {
        resamplers_[0]->Resample(frames, destination->channel(0));
        return;
    }

    // Only channel 0's read fetches the source for every channel, so every resampler must load
    // its blocks in the same call: steps of at most one block's output keep them in step.
    output_frames_ready_ = 0;
    while (output_frames_ready_ < frames)
    {
        // At 44100 to 48000 the first ChunkSize() is 539, so 960 frames go as 539 and 421.
        const int chunk = std::min(resamplers_[0]->ChunkSize(), frames - output_frames_ready_);
        for (size_t channel = 0; channel < resamplers_.size(); ++channel)
        {
            resamplers_[channel]->Resample(
                chunk, destination->channel(static_cast<int>(channel)) + output_frames_ready_);
        }
        output_frames_ready_ += chunk;
    }
}

void MultiChannelResampler::ReadChannel(int channel, int frames, float* destination)
{
    if (channel == 0)
    {
        wrapper_bus_->SetChannelData(0, destination);
        read_callback_(output_frames_ready_, wrapper_bus_.get());
        return;
    }

    // Channel 0 fetched this block earlier in the same chunk, and no later read has replaced it
    // yet.
    std::memcpy(destination, wrapper_bus_->channel(channel),
                sizeof(float) * static_cast<size_t>(frames));
}

} // namespace base
