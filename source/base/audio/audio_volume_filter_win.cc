/*
 * Takes the level from the endpoint volume of the device last given to activateBy(), asking for
 * mute and master volume anew on each call. A failed query falls back to 1, so the sound passes
 * unscaled.
 */
#include "base/audio/audio_volume_filter_win.h"

#include "base/audio/win/core_audio_win.h"
#include "base/logging.h"

namespace base {

AudioVolumeFilterWin::AudioVolumeFilterWin() = default;

AudioVolumeFilterWin::~AudioVolumeFilterWin() = default;

void AudioVolumeFilterWin::activateBy(win::MMDevice* device)
{
    // Goes first, so that a failed activation cannot leave the previous device's volume in use.
    endpoint_volume_.reset();
    const win::HRESULT hr = device->activateEndpointVolume(&endpoint_volume_);
    if (win::audioFailed(hr))
    {
        LOG(WARNING) << "Failed to get an IAudioEndpointVolume. Error " << win::audioErrorText(hr);
        endpoint_volume_.reset();
    }
}

float AudioVolumeFilterWin::audioLevel()
{
    if (!endpoint_volume_)
        return 1.0f;

    bool mute = false;
    win::HRESULT hr = endpoint_volume_->getMute(&mute);
    if (win::audioFailed(hr))
    {
        LOG(ERROR) << "Failed to get mute status from IAudioEndpointVolume, error "
                   << win::audioErrorText(hr);
        return 1.0f;
    }
    if (mute)
        return 0.0f;

    float level = 0.0f;
    hr = endpoint_volume_->getMasterVolumeLevelScalar(&level);
    if (win::audioFailed(hr) || level > 1.0f)
    {
        LOG(ERROR) << "Failed to get master volume from IAudioEndpointVolume, error "
                   << win::audioErrorText(hr);
        return 1.0f;
    }
    // Together with the check above, this keeps the result within the range that apply() scales
    // by.
    if (level < 0.0f)
        return 0.0f;
    return level;
}

} // namespace base
