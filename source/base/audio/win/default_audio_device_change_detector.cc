/*
 * Reduces default-device notifications to one flag. The callback sets it on the audio system's
 * thread and getAndReset reads and clears it in one step under the same lock, so several changes
 * between two calls count as one and none is lost.
 */
#include "base/audio/win/default_audio_device_change_detector.h"

#include "base/logging.h"

namespace base {

DefaultAudioDeviceChangeDetector::DefaultAudioDeviceChangeDetector(
    std::shared_ptr<win::MMDeviceEnumerator> enumerator)
    : enumerator_(std::move(enumerator))
{
    const win::HRESULT hr = enumerator_->registerEndpointNotificationCallback(this);
    if (win::audioFailed(hr))
    {
        LOG(WARNING) << "Failed to register IMMNotificationClient, we may not be able to detect "
                        "the new default audio device. Error "
                     << win::audioErrorText(hr);
        return;
    }
    // Remembered so that the destructor unregisters only a client that the enumerator accepted.
    registered_ = true;
}

DefaultAudioDeviceChangeDetector::~DefaultAudioDeviceChangeDetector()
{
    if (registered_)
        enumerator_->unregisterEndpointNotificationCallback(this);
}

bool DefaultAudioDeviceChangeDetector::getAndReset()
{
    std::lock_guard lock(lock_);
    const bool changed = changed_;
    changed_ = false;
    return changed;
}

win::HRESULT DefaultAudioDeviceChangeDetector::onDefaultDeviceChanged(
    win::DataFlow /* flow */, win::Role /* role */, const std::string& /* device_id */)
{
    std::lock_guard lock(lock_);
    changed_ = true;
    return win::kAudioOk;
}

} // namespace base
