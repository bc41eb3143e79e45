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

// Captures what the default render device plays, by loopback, as 16-bit PCM at a rate and
// channel count the audio encoder takes (a device mixing in another format is captured through
// the audio server's conversion). A timer at the device period drains every waiting packet; long
// silence is dropped and the system's volume applied. After a change of the default device the
// next tick opens the stream again; while it cannot be opened, the wait between attempts doubles
// from one tick up to a second. A run of failed attempts logs its first failure and its recovery,
// nothing in between.
//
// Lives on the thread that constructs it, whose loop must be a TYPE_ASIO loop; packets are handed
// to the callback there.
class AudioCapturerWin final : public AudioCapturer
{
public:
    AudioCapturerWin();
    ~AudioCapturerWin() final;

    // False when the stream cannot be opened. The capturer is then idle for good (no timer,
    // nothing held), except when there is no device to open yet (no audio server, no default
    // output): it then waits for one, trying less and less often, at last once a second.
    bool start(const PacketCapturedCallback& callback) final;

private:
    bool initialize();
    void deinitialize();
    void armTimer();
    void onCaptureTimeout(const boost::system::error_code& error);
    void doCapture();

    PacketCapturedCallback callback_;
    // True from a failed attempt to open the stream until one succeeds: attempts log nothing.
    bool failing_ = false;
    // Milliseconds until the next attempt while failing; doubles with each failed attempt.
    int64_t retry_delay_ = 0;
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
