#include "base/audio/audio_capturer_win.h"

#include <algorithm>
#include <cstring>

#include "base/audio/win/core_audio_win.h"
#include "base/audio/win/default_audio_device_change_detector.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "proto/desktop.pb.h"

namespace base {

namespace {

// Ticks come no faster than this, whatever the device period.
constexpr int64_t kMinTimerPeriodMs = 30;
// The stream's buffer holds this much beyond one tick, so a late tick loses nothing.
constexpr int64_t kBufferExtraMs = 30;
constexpr int64_t kHundredNanosecondsPerMs = 10000;
// While the stream cannot be opened (no sound server, no output yet), the wait between attempts
// doubles from one tick up to this: each attempt connects to the server afresh, which costs about
// a millisecond of CPU, and at the tick's pace a desktop without sound paid some 3 % of a core for
// nothing. A passing failure (a new default device not ready yet) is retried at once; a server
// that starts later is heard within this time.
constexpr int64_t kMaxRetryDelayMs = 1000;

constexpr int kBytesPerSample = 2;
constexpr int kMaxChannels = 8;

bool isSupportedSamplingRate(uint32_t rate)
{
    return rate == 44100 || rate == 48000 || rate == 96000 || rate == 192000;
}

// A device mixing at another rate is captured at this one, the encoder's own, so nothing is
// resampled twice.
constexpr uint32_t kConvertedSamplingRate = 48000;
// A device with more channels than a packet can carry is captured as stereo.
constexpr uint16_t kConvertedChannels = 2;
constexpr uint32_t kStereoChannelMask = 0x3; // Front left and front right.

// A desktop without a sound server (or before it has started one) has nothing to capture: that is
// its state, not a failure, and capture starts by itself once a server runs.
void logStartFailure(const char* what, win::HRESULT hr)
{
    if (hr == win::kAudioServiceNotRunning)
    {
        LOG(WARNING) << "No sound server runs: audio is captured once one starts ("
                     << win::audioErrorText(hr) << ")";
        return;
    }
    LOG(ERROR) << what << " Error " << win::audioErrorText(hr);
}

} // namespace

AudioCapturerWin::AudioCapturerWin()
    : timer_(MessageLoop::current()->pumpAsio()->ioContext()),
      period_(kMinTimerPeriodMs),
      self_(std::make_shared<AudioCapturerWin*>(this))
{}

AudioCapturerWin::~AudioCapturerWin()
{
    self_.reset();
    timer_.cancel();
    deinitialize();
}

bool AudioCapturerWin::start(const PacketCapturedCallback& callback)
{
    callback_ = callback;
    if (initialize())
    {
        armTimer();
        return true;
    }

    // Without a device there is nothing half-open to fail on: wait for an audio server or an
    // output to appear, as one may after the agent has started.
    const bool no_device = !device_;
    deinitialize();
    if (no_device)
    {
        failing_ = true;
        retry_delay_ = period_;
        armTimer();
    }
    return false;
}

bool AudioCapturerWin::initialize()
{
    // A run of failed attempts has logged its first failure; the others add nothing.
    const bool quiet = failing_;
    if (!quiet)
        LOG(INFO) << "Audio capturer initializing";

    std::shared_ptr<win::MMDeviceEnumerator> enumerator;
    win::HRESULT hr = win::MMDeviceEnumerator::create(&enumerator);
    if (win::audioFailed(hr))
    {
        if (!quiet)
            logStartFailure("Failed to create IMMDeviceEnumerator.", hr);
        return false;
    }

    detector_ = std::make_unique<DefaultAudioDeviceChangeDetector>(enumerator);

    hr = enumerator->getDefaultAudioEndpoint(win::DataFlow::RENDER, win::Role::CONSOLE, &device_);
    if (win::audioFailed(hr))
    {
        device_.reset();
        if (!quiet)
            logStartFailure("Failed to get IMMDevice.", hr);
        return false;
    }

    audio_client_.reset();
    hr = device_->activateAudioClient(&audio_client_);
    if (win::audioFailed(hr))
    {
        if (!quiet)
            LOG(ERROR) << "Failed to get an IAudioClient. Error " << win::audioErrorText(hr);
        return false;
    }

    int64_t device_period = 0;
    hr = audio_client_->getDevicePeriod(&device_period, nullptr);
    if (win::audioFailed(hr))
    {
        if (!quiet)
            LOG(ERROR) << "IAudioClient::GetDevicePeriod failed. Error " << win::audioErrorText(hr);
        return false;
    }
    // In units of 100 ns, rounded up to whole milliseconds.
    period_ = std::max((device_period - 1) / kHundredNanosecondsPerMs + 1, kMinTimerPeriodMs);

    hr = audio_client_->getMixFormat(&mix_format_);
    if (win::audioFailed(hr))
    {
        if (!quiet)
            LOG(ERROR) << "Failed to get WAVEFORMATEX. Error " << win::audioErrorText(hr);
        return false;
    }

    if (!quiet)
    {
        LOG(INFO) << "Audio device period: " << period_;
        LOG(INFO) << "Audio device sample rate: " << mix_format_->samples_per_sec;
        LOG(INFO) << "Audio device channels: " << mix_format_->channels;
    }

    // A mix format outside what a packet carries (another sample type such as a-law, another
    // rate, more channels) is not refused: the stream asks the server to convert it.
    uint32_t stream_flags = win::kStreamFlagsLoopback;
    const bool known_samples = mix_format_->format_tag == win::kWaveFormatPcm ||
                               mix_format_->format_tag == win::kWaveFormatIeeeFloat ||
                               (mix_format_->format_tag == win::kWaveFormatExtensible &&
                                mix_format_->sub_format != win::WaveSubFormat::OTHER);
    const bool converted = !known_samples ||
                           !isSupportedSamplingRate(mix_format_->samples_per_sec) ||
                           mix_format_->channels < 1 || mix_format_->channels > kMaxChannels;
    if (converted)
    {
        if (!known_samples)
        {
            mix_format_->format_tag = win::kWaveFormatExtensible;
            mix_format_->sub_format = win::WaveSubFormat::PCM;
        }
        if (!isSupportedSamplingRate(mix_format_->samples_per_sec))
            mix_format_->samples_per_sec = kConvertedSamplingRate;
        if (mix_format_->channels < 1 || mix_format_->channels > kMaxChannels)
        {
            mix_format_->channels = kConvertedChannels;
            mix_format_->channel_mask = kStereoChannelMask;
        }
        stream_flags |= win::kStreamFlagsAutoConvertPcm | win::kStreamFlagsSrcDefaultQuality;
        if (!quiet)
        {
            LOG(INFO) << "Audio device format converted to " << mix_format_->samples_per_sec
                      << " Hz, " << mix_format_->channels << " channels";
        }
    }

    sampling_rate_ = static_cast<int32_t>(mix_format_->samples_per_sec);

    // Ask the stream for 16-bit integer samples whatever the mix format holds.
    mix_format_->bits_per_sample = kBytesPerSample * 8;
    mix_format_->block_align = static_cast<uint16_t>(mix_format_->channels * kBytesPerSample);
    mix_format_->avg_bytes_per_sec = mix_format_->block_align * mix_format_->samples_per_sec;
    if (mix_format_->format_tag == win::kWaveFormatExtensible)
    {
        mix_format_->sub_format = win::WaveSubFormat::PCM;
        mix_format_->valid_bits_per_sample = kBytesPerSample * 8;
    }
    else
    {
        mix_format_->format_tag = win::kWaveFormatPcm;
    }

    hr = audio_client_->initialize(win::ShareMode::SHARED, stream_flags,
                                   (period_ + kBufferExtraMs) * kHundredNanosecondsPerMs, 0,
                                   *mix_format_);
    if (win::audioFailed(hr))
    {
        if (!quiet)
            LOG(ERROR) << "Failed to initialize IAudioClient. Error " << win::audioErrorText(hr);
        return false;
    }

    capture_client_.reset();
    hr = audio_client_->getCaptureClient(&capture_client_);
    if (win::audioFailed(hr))
    {
        if (!quiet)
            LOG(ERROR) << "Failed to get an IAudioCaptureClient. Error " << win::audioErrorText(hr);
        return false;
    }

    hr = audio_client_->start();
    if (win::audioFailed(hr))
    {
        if (!quiet)
            LOG(ERROR) << "Failed to start IAudioClient. Error " << win::audioErrorText(hr);
        return false;
    }

    volume_filter_.activateBy(device_.get());
    volume_filter_.initialize(mix_format_->channels, sampling_rate_);

    if (!quiet)
        LOG(INFO) << "Audio capturer initialized";
    return true;
}

void AudioCapturerWin::deinitialize()
{
    if (!failing_)
        LOG(INFO) << "Deinitialize audio capturer";

    mix_format_.reset();
    detector_.reset();
    capture_client_.reset();
    if (audio_client_)
    {
        audio_client_->stop();
        audio_client_.reset();
    }
    device_.reset();
}

void AudioCapturerWin::armTimer()
{
    timer_.expires_after(std::chrono::milliseconds(failing_ ? retry_delay_ : period_));
    timer_.async_wait(
        [self = std::weak_ptr<AudioCapturerWin*>(self_)](const boost::system::error_code& error) {
            if (std::shared_ptr<AudioCapturerWin*> capturer = self.lock())
                (*capturer)->onCaptureTimeout(error);
        });
}

void AudioCapturerWin::onCaptureTimeout(const boost::system::error_code& error)
{
    if (error)
    {
        LOG(ERROR) << "Timer error: " << error.message();
        return;
    }

    doCapture();
    // The next period counts from the end of this one's work.
    armTimer();
}

void AudioCapturerWin::doCapture()
{
    const bool changed = !audio_client_ || !detector_ || detector_->getAndReset();
    if (changed)
    {
        deinitialize();
        if (!initialize())
        {
            deinitialize();
            // Tried again quietly, at once after the first failure, then less and less often.
            retry_delay_ = failing_ ? std::min(retry_delay_ * 2, kMaxRetryDelayMs) : period_;
            failing_ = true;
            return;
        }
        if (failing_)
        {
            failing_ = false;
            LOG(WARNING) << "Audio capture resumed: " << sampling_rate_ << " Hz, "
                         << mix_format_->channels << " channels";
        }
    }

    uint32_t next_packet_size = 0;
    win::HRESULT hr = capture_client_->getNextPacketSize(&next_packet_size);
    if (win::audioFailed(hr))
        return;

    while (next_packet_size > 0)
    {
        uint8_t* data = nullptr;
        uint32_t frames = 0;
        uint32_t flags = 0;
        hr = capture_client_->getBuffer(&data, &frames, &flags);
        if (win::audioFailed(hr))
            break;

        const size_t bytes = static_cast<size_t>(frames) * mix_format_->block_align;
        // Whatever such a packet holds is not sound.
        if (flags & win::kBufferFlagsSilent)
            std::memset(data, 0, bytes);

        if (volume_filter_.apply(reinterpret_cast<int16_t*>(data), static_cast<int>(frames)))
        {
            auto packet = std::make_unique<proto::AudioPacket>();
            packet->set_encoding(proto::AUDIO_ENCODING_RAW);
            packet->set_sampling_rate(
                static_cast<proto::AudioPacket::SamplingRate>(sampling_rate_));
            packet->set_bytes_per_sample(proto::AudioPacket::BYTES_PER_SAMPLE_2);
            packet->set_channels(static_cast<proto::AudioPacket::Channels>(mix_format_->channels));
            packet->add_data(data, bytes);
            callback_(std::move(packet));
        }

        hr = capture_client_->releaseBuffer(frames);
        if (win::audioFailed(hr))
            break;

        hr = capture_client_->getNextPacketSize(&next_packet_size);
        if (win::audioFailed(hr))
            break;
    }
}

} // namespace base
