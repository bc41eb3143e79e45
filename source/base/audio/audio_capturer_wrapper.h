#ifndef BASE_AUDIO_AUDIO_CAPTURER_WRAPPER_H
#define BASE_AUDIO_AUDIO_CAPTURER_WRAPPER_H

#include <memory>

#include "base/threading/thread.h"

namespace proto::internal {
class DesktopToService;
} // namespace proto::internal

namespace base {

class AudioCapturer;
class IpcChannelProxy;

// Runs audio capture on a thread of its own, at raised priority, and sends every captured packet
// to the host service as a DesktopToService message through |channel|. Capture starts when the
// wrapper is made and ends when it is destroyed (which joins the thread). When the device cannot
// be opened the thread runs on and the capturer keeps trying.
class AudioCapturerWrapper final : public Thread::Delegate
{
public:
    explicit AudioCapturerWrapper(std::shared_ptr<IpcChannelProxy> channel);
    ~AudioCapturerWrapper() final;

protected:
    // Thread::Delegate, on the capture thread.
    void onBeforeThreadRunning() final;
    void onAfterThreadRunning() final;

private:
    std::shared_ptr<IpcChannelProxy> channel_;
    std::unique_ptr<Thread> thread_;
    std::unique_ptr<AudioCapturer> capturer_;
    // Reused for every packet; touched on the capture thread only.
    std::unique_ptr<proto::internal::DesktopToService> message_;

    AudioCapturerWrapper(const AudioCapturerWrapper&) = delete;
    AudioCapturerWrapper& operator=(const AudioCapturerWrapper&) = delete;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_CAPTURER_WRAPPER_H
