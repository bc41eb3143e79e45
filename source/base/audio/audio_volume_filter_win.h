#ifndef BASE_AUDIO_AUDIO_VOLUME_FILTER_WIN_H
#define BASE_AUDIO_AUDIO_VOLUME_FILTER_WIN_H

#include <memory>

#include "base/audio/audio_volume_filter.h"

namespace base {

namespace win {
class AudioEndpointVolume;
class MMDevice;
} // namespace win

// The volume filter of loopback capture: the level is the capture device's master volume, 0 when
// the device is muted, and 1 without an endpoint volume.
class AudioVolumeFilterWin final : public AudioVolumeFilter
{
public:
    AudioVolumeFilterWin();
    ~AudioVolumeFilterWin() final;

    // Replaces the endpoint volume by |device|'s; without one (logged) the level stays 1.
    void activateBy(win::MMDevice* device);

    float audioLevel() final;

private:
    std::shared_ptr<win::AudioEndpointVolume> endpoint_volume_;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_VOLUME_FILTER_WIN_H
