#ifndef BASE_AUDIO_WIN_DEFAULT_AUDIO_DEVICE_CHANGE_DETECTOR_H
#define BASE_AUDIO_WIN_DEFAULT_AUDIO_DEVICE_CHANGE_DETECTOR_H

#include <memory>
#include <mutex>

#include "base/audio/win/core_audio_win.h"

namespace base {

// Notices that the user switched the default audio device (of any data flow and role), so that
// capture can start again on the new one. Notifications arrive on the audio system's thread; the
// flag is read on the capturer's.
class DefaultAudioDeviceChangeDetector final : public win::MMNotificationClient
{
public:
    // Registers itself with |enumerator|; without that (logged) it never reports a change.
    explicit DefaultAudioDeviceChangeDetector(std::shared_ptr<win::MMDeviceEnumerator> enumerator);
    // Unregisters: no notification reaches the object once the destructor has begun.
    ~DefaultAudioDeviceChangeDetector();

    // Whether the default device changed since the last call.
    bool getAndReset();

    // win::MMNotificationClient
    win::HRESULT onDefaultDeviceChanged(win::DataFlow flow, win::Role role,
                                        const std::string& device_id) final;

private:
    std::shared_ptr<win::MMDeviceEnumerator> enumerator_;
    bool registered_ = false;
    bool changed_ = false;
    std::mutex lock_;

    DefaultAudioDeviceChangeDetector(const DefaultAudioDeviceChangeDetector&) = delete;
    DefaultAudioDeviceChangeDetector& operator=(const DefaultAudioDeviceChangeDetector&) = delete;
};

} // namespace base

#endif // BASE_AUDIO_WIN_DEFAULT_AUDIO_DEVICE_CHANGE_DETECTOR_H
