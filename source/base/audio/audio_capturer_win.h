#ifndef BASE_AUDIO_AUDIO_CAPTURER_WIN_H
#define BASE_AUDIO_AUDIO_CAPTURER_WIN_H

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>

#include "base/audio/audio_capturer.h"
#include "base/audio/audio_volume_filter_win.h"

namespace base {

class DefaultAudioDeviceChangeDetector;

namespace win {
class AudioCaptureClient;
class AudioClient;
class MMDevice;
struct WaveFormat;
} // namespace win

// Captures what the default render device plays, by loopback, as 16-bit PCM. A timer at the
// device period drains every waiting packet; long silence is dropped and the system's volume
// applied. After a change of the default device, or while the device cannot be opened, each tick
// opens the stream again.
//
// Lives on the thread that constructs it, whose loop must be a TYPE_ASIO loop; packets are handed
// to the callback there.
class AudioCapturerWin final : public AudioCapturer
{
public:
    AudioCapturerWin();
    ~AudioCapturerWin() final;

    // Arms the capture timer even when opening the device fails (false): later ticks retry.
    bool start(const PacketCapturedCallback& callback) final;

private:
    bool initialize();
    void deinitialize();
    void armTimer();
    void onCaptureTimeout(const boost::system::error_code& error);
    void doCapture();

    PacketCapturedCallback callback_;
    int32_t sampling_rate_ = 0;
    boost::asio::steady_timer timer_;
    // Milliseconds between ticks.
    int64_t period_;
    AudioVolumeFilterWin volume_filter_;
    std::unique_ptr<win::WaveFormat> mix_format_;
    std::shared_ptr<win::AudioCaptureClient> capture_client_;
    std::shared_ptr<win::AudioClient> audio_client_;
    std::shared_ptr<win::MMDevice> device_;
    std::unique_ptr<DefaultAudioDeviceChangeDetector> detector_;
    // Timer handlers hold it weakly: one that runs after the capturer is gone finds it expired.
    std::shared_ptr<AudioCapturerWin*> self_;

    AudioCapturerWin(const AudioCapturerWin&) = delete;
    AudioCapturerWin& operator=(const AudioCapturerWin&) = delete;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_CAPTURER_WIN_H
