#ifndef BASE_AUDIO_WIN_CORE_AUDIO_WIN_H
#define BASE_AUDIO_WIN_CORE_AUDIO_WIN_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/audio/win/share_mode_win.h"

// Our stand-ins for the parts of Windows Core Audio that loopback capture uses: the device
// enumerator with its default-device notifications, the device, the audio client and its capture
// service, and the endpoint volume. They answer as Core Audio does (result codes, formats, packet
// sizes, buffer flags) and are backed by PulseAudio: the render device is the default sink, its
// loopback stream a record stream on the sink's monitor source.
//
// Objects are held by shared pointers, in any order, as COM references are. Each is used by one
// thread at a time; notifications arrive on PulseAudio's event thread.

namespace base::win {

class PulseConnection;

namespace audio_internal {
// The sink behind a device, the loopback stream of an audio client, and the volume of a sink.
struct Device;
struct Stream;
class VolumeTracker;
} // namespace audio_internal

// Result codes: negative means failure.
using HRESULT = int32_t;

inline constexpr HRESULT kAudioOk = 0;
// GetBuffer: no packet is waiting (a success).
inline constexpr HRESULT kAudioBufferEmpty = 0x08890001;
inline constexpr HRESULT kAudioFail = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT kAudioInvalidArgument = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT kAudioNotFound = static_cast<HRESULT>(0x80070490);
inline constexpr HRESULT kAudioNotInitialized = static_cast<HRESULT>(0x88890001);
inline constexpr HRESULT kAudioAlreadyInitialized = static_cast<HRESULT>(0x88890002);
inline constexpr HRESULT kAudioWrongEndpointType = static_cast<HRESULT>(0x88890003);
inline constexpr HRESULT kAudioDeviceInvalidated = static_cast<HRESULT>(0x88890004);
inline constexpr HRESULT kAudioOutOfOrder = static_cast<HRESULT>(0x88890007);
inline constexpr HRESULT kAudioUnsupportedFormat = static_cast<HRESULT>(0x88890008);
inline constexpr HRESULT kAudioServiceNotRunning = static_cast<HRESULT>(0x88890010);
inline constexpr HRESULT kAudioInvalidSize = static_cast<HRESULT>(0x88890011);

inline bool audioFailed(HRESULT result)
{
    return result < 0;
}

// "0x<CODE>" of a result, as logs print it.
std::string audioErrorText(HRESULT result);

enum class DataFlow
{
    RENDER,
    CAPTURE
};

enum class Role
{
    CONSOLE,
    MULTIMEDIA,
    COMMUNICATIONS
};

inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// The sample encoding named by an extensible format.
enum class WaveSubFormat
{
    PCM,
    IEEE_FLOAT,
    OTHER
};

// A wave format, with the fields of the extensible form; those are meaningful only when
// format_tag is kWaveFormatExtensible.
struct WaveFormat
{
    uint16_t format_tag = 0;
    uint16_t channels = 0;
    uint32_t samples_per_sec = 0;
    uint32_t avg_bytes_per_sec = 0;
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
    uint16_t valid_bits_per_sample = 0;
    uint32_t channel_mask = 0;
    WaveSubFormat sub_format = WaveSubFormat::OTHER;
};

// Stream flag of AudioClient::initialize: capture what a render device plays.
inline constexpr uint32_t kStreamFlagsLoopback = 0x00020000;

// Buffer flags of AudioCaptureClient::getBuffer.
inline constexpr uint32_t kBufferFlagsDataDiscontinuity = 0x1;
// kBufferFlagsSilent (share_mode_win.h): the packet is silence whatever its bytes hold.

// Told when the default device changes; only default-device changes are delivered.
class MMNotificationClient
{
public:
    // PulseAudio's event thread. |device_id| is empty when there is no default device any more
    // (also when the audio server went away).
    virtual HRESULT onDefaultDeviceChanged(DataFlow flow, Role role,
                                           const std::string& device_id) = 0;

protected:
    ~MMNotificationClient() = default;
};

class AudioCaptureClient;

// A stream of one device. Capture is by loopback of a render device only.
class AudioClient
{
public:
    ~AudioClient();

    // Periods in units of 100 ns.
    HRESULT getDevicePeriod(int64_t* default_period, int64_t* minimum_period);
    HRESULT getMixFormat(std::unique_ptr<WaveFormat>* format);
    // |buffer_duration| in units of 100 ns.
    HRESULT initialize(ShareMode share_mode, uint32_t stream_flags, int64_t buffer_duration,
                       int64_t periodicity, const WaveFormat& format);
    // GetService for the capture service.
    HRESULT getCaptureClient(std::shared_ptr<AudioCaptureClient>* capture_client);
    HRESULT start();
    HRESULT stop();

private:
    friend class MMDevice;

    explicit AudioClient(std::shared_ptr<audio_internal::Device> device);

    std::shared_ptr<audio_internal::Device> device_;
    std::shared_ptr<audio_internal::Stream> stream_;

    AudioClient(const AudioClient&) = delete;
    AudioClient& operator=(const AudioClient&) = delete;
};

// The capture service of an initialised loopback stream: the stream arrives in packets, read in
// place between getBuffer and releaseBuffer.
class AudioCaptureClient
{
public:
    ~AudioCaptureClient();

    // Frames in the next packet; 0 when none waits.
    HRESULT getNextPacketSize(uint32_t* frames);
    // The next packet: |data| stays valid and writable until releaseBuffer.
    HRESULT getBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags);
    // |frames| is 0 (keep the packet) or the packet's whole size.
    HRESULT releaseBuffer(uint32_t frames);

private:
    friend class AudioClient;

    explicit AudioCaptureClient(std::shared_ptr<audio_internal::Stream> stream);

    std::shared_ptr<audio_internal::Stream> stream_;

    AudioCaptureClient(const AudioCaptureClient&) = delete;
    AudioCaptureClient& operator=(const AudioCaptureClient&) = delete;
};

// The master volume and mute of a render device, as they still apply to its loopback stream.
class AudioEndpointVolume
{
public:
    ~AudioEndpointVolume();

    HRESULT getMute(bool* mute);
    // 0 to 1.
    HRESULT getMasterVolumeLevelScalar(float* level);

private:
    friend class MMDevice;

    explicit AudioEndpointVolume(std::shared_ptr<audio_internal::VolumeTracker> tracker);

    std::shared_ptr<audio_internal::VolumeTracker> tracker_;

    AudioEndpointVolume(const AudioEndpointVolume&) = delete;
    AudioEndpointVolume& operator=(const AudioEndpointVolume&) = delete;
};

// One audio endpoint: a PulseAudio sink.
class MMDevice
{
public:
    ~MMDevice();

    const std::string& id() const;

    HRESULT activateAudioClient(std::shared_ptr<AudioClient>* audio_client);
    HRESULT activateEndpointVolume(std::shared_ptr<AudioEndpointVolume>* endpoint_volume);

private:
    friend class MMDeviceEnumerator;

    explicit MMDevice(std::shared_ptr<audio_internal::Device> device);

    std::shared_ptr<audio_internal::Device> device_;

    MMDevice(const MMDevice&) = delete;
    MMDevice& operator=(const MMDevice&) = delete;
};

// The entry point: finds the default devices and reports changes of them. Each enumerator has
// its own connection to the audio server, shared by everything made through it.
class MMDeviceEnumerator
{
public:
    // kAudioServiceNotRunning when no audio server answers.
    static HRESULT create(std::shared_ptr<MMDeviceEnumerator>* enumerator);
    ~MMDeviceEnumerator();

    HRESULT getDefaultAudioEndpoint(DataFlow flow, Role role, std::shared_ptr<MMDevice>* device);

    // |client| must stay valid until it is unregistered; no call reaches it after
    // unregisterEndpointNotificationCallback returns.
    HRESULT registerEndpointNotificationCallback(MMNotificationClient* client);
    HRESULT unregisterEndpointNotificationCallback(MMNotificationClient* client);

private:
    class Notifier;

    explicit MMDeviceEnumerator(std::shared_ptr<PulseConnection> connection);

    std::shared_ptr<PulseConnection> connection_;
    std::unique_ptr<Notifier> notifier_;

    MMDeviceEnumerator(const MMDeviceEnumerator&) = delete;
    MMDeviceEnumerator& operator=(const MMDeviceEnumerator&) = delete;
};

} // namespace base::win

#endif // BASE_AUDIO_WIN_CORE_AUDIO_WIN_H
