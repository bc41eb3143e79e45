#ifndef BASE_AUDIO_WIN_AUDIO_RENDER_WIN_H
#define BASE_AUDIO_WIN_AUDIO_RENDER_WIN_H

#include "base/audio/win/share_mode_win.h"
#include "base/win/scoped_handle.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct pa_mainloop;
struct pollfd;

// Our stand-ins for the parts of Windows Core Audio that shared-mode rendering uses: the device
// enumerator, the render device, the audio client with its render service and session control,
// the session notifications, and the auto-reset events the render thread waits on. They answer
// as Core Audio does (result codes, buffer sizes, padding, silent buffers) and are backed by
// PulseAudio: the device is the default sink, the audio client a playback stream that may not be
// moved to another sink, so that losing its sink disconnects the session as removing a device
// does. Where no PulseAudio server answers, the enumerator offers a null device that takes the
// samples at the pace of a real one and discards them.
//
// Everything made through one enumerator runs on the AudioRenderLoop it was made with, which
// must outlive it. The objects may be used from any thread; only one thread at a time runs the
// loop (the owner while it opens the device, the render thread while it plays), and a call that
// waits for the server runs the loop itself, so it is made only by that thread.

namespace base::win {

class AudioRenderLoop;

namespace audio_render_internal {
class Connection;
class RenderStream;
} // namespace audio_render_internal

// Result of a call: 0 on success, a PulseAudio error code (PA_ERR_*, positive) when the server
// refused, or one of the layer's own negative codes.
using AudioRenderResult = int32_t;

inline constexpr AudioRenderResult kRenderOk = 0;
inline constexpr AudioRenderResult kRenderFail = -1;
inline constexpr AudioRenderResult kRenderInvalidArgument = -2;
// The device or its server went away; the stream is of no use any more.
inline constexpr AudioRenderResult kRenderDeviceInvalidated = -3;
inline constexpr AudioRenderResult kRenderNotInitialized = -4;
inline constexpr AudioRenderResult kRenderAlreadyInitialized = -5;
inline constexpr AudioRenderResult kRenderUnsupportedFormat = -6;
// No default render device.
inline constexpr AudioRenderResult kRenderNotFound = -7;
// The server did not answer in time.
inline constexpr AudioRenderResult kRenderTimedOut = -8;
// getBuffer asked for more frames than are free.
inline constexpr AudioRenderResult kRenderBufferTooLarge = -9;

inline bool renderFailed(AudioRenderResult result)
{
    return result != kRenderOk;
}

// The text of a result, followed by " (<code>)", as logs print it.
std::string renderErrorText(AudioRenderResult result);

// An auto-reset event: a non-blocking eventfd; signalled events stay signalled until one wait
// takes them.
ScopedHandle createAutoResetEvent();
void setEvent(HANDLE event);
// Clears the event without waiting.
void resetEvent(HANDLE event);

// The extensible wave format, the one record the render stream is described by.
struct WaveFormatExtensible
{
    static constexpr uint16_t kFormatTagExtensible = 0xFFFE;
    static constexpr uint16_t kExtensionSize = 22;
    static constexpr uint32_t kSpeakerFrontLeft = 0x1;
    static constexpr uint32_t kSpeakerFrontRight = 0x2;

    enum class SubFormat
    {
        PCM,
        IEEE_FLOAT,
    };

    uint16_t format_tag = kFormatTagExtensible;
    uint16_t channels = 0;
    uint32_t samples_per_sec = 0;
    uint32_t avg_bytes_per_sec = 0;
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
    uint16_t extension_size = kExtensionSize;
    uint16_t valid_bits_per_sample = 0;
    uint32_t channel_mask = 0;
    SubFormat sub_format = SubFormat::PCM;
};

// Stream flags of AudioRenderStream::initialize (with the conversion flags of share_mode_win.h).
inline constexpr uint32_t kStreamFlagsEventCallback = 0x00040000;
inline constexpr uint32_t kStreamFlagsNoPersist = 0x00080000;

// Device state bit of AudioRenderDevice::getState.
inline constexpr uint32_t kDeviceStateActive = 0x1;

enum class AudioSessionState
{
    INACTIVE = 0,
    ACTIVE = 1,
    EXPIRED = 2,
};

enum class AudioSessionDisconnectReason
{
    DEVICE_REMOVAL = 0,
    SERVER_SHUTDOWN = 1,
    FORMAT_CHANGED = 2,
    SESSION_LOGGED_OFF = 3,
    SESSION_DISCONNECTED = 4,
    EXCLUSIVE_MODE_OVERRIDE = 5,
};

// Notifications of an audio session, delivered on the thread that runs the loop at the time,
// with the loop's lock held: a handler must not call into the layer. Registration holds a
// reference, counted by addRef and release, until the session control is released.
class AudioSessionEvents
{
public:
    virtual uint32_t addRef() = 0;
    virtual uint32_t release() = 0;
    virtual void onSessionDisconnected(AudioSessionDisconnectReason reason) = 0;

protected:
    ~AudioSessionEvents() = default;
};

// The PulseAudio main loop behind one group of render objects. Its wait also takes the caller's
// events, so that a render thread blocks in one place for its own events and the server's.
class AudioRenderLoop
{
public:
    AudioRenderLoop();
    ~AudioRenderLoop();

    // False when libpulse could not make a loop; nothing made on it works then.
    bool isValid() const { return mainloop_ != nullptr; }

    // Runs the loop until the first of |events| is signalled and answers its index in |events|,
    // its signal taken; -1 when the loop failed. Events are checked in the order given.
    int waitForEvents(std::span<const HANDLE> events);

    AudioRenderLoop(const AudioRenderLoop&) = delete;
    AudioRenderLoop& operator=(const AudioRenderLoop&) = delete;

private:
    friend class audio_render_internal::Connection;
    friend class audio_render_internal::RenderStream;
    friend class AudioRenderEnumerator;
    friend class AudioRenderDevice;
    friend class AudioRenderStream;
    friend class AudioRenderClient;
    friend class AudioSessionControl;

    // Held by every call into the layer; released only while the loop sleeps in poll.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    pa_mainloop* mainloop() const { return mainloop_; }

    // With the lock held: runs the loop until |done| answers true or |timeout_ms| passed.
    template <typename Done>
    bool runUntil(Done done, int timeout_ms);
    // With the lock held: one pass of the loop, sleeping at most |timeout_ms|; false on failure.
    bool iterate(int timeout_ms);

    static int pollFunction(pollfd* fds, unsigned long count, int timeout, void* self);

    pa_mainloop* mainloop_ = nullptr;
    std::mutex mutex_;
    // The caller's events that the current wait also takes, and the poll set built from both.
    std::vector<HANDLE> waited_events_;
    std::vector<pollfd> poll_fds_;
};

class AudioRenderClient;
class AudioSessionControl;

// A playback stream on one device: the audio client.
class AudioRenderStream
{
public:
    ~AudioRenderStream();

    // kRenderOk when the device takes |format| as it is.
    AudioRenderResult isFormatSupported(ShareMode share_mode, const WaveFormatExtensible& format,
                                        std::unique_ptr<WaveFormatExtensible>* closest_match);
    // Opens the stream. |buffer_duration| and |periodicity| (100 ns units) of 0 ask for the
    // device's defaults: a 40 ms buffer fed in 10 ms periods.
    AudioRenderResult initialize(ShareMode share_mode, uint32_t stream_flags,
                                 int64_t buffer_duration, int64_t periodicity,
                                 const WaveFormatExtensible& format);
    // The event signalled whenever a period of the buffer is free again (event-callback mode).
    AudioRenderResult setEventHandle(HANDLE event);
    AudioRenderResult getBufferSize(uint32_t* frames);
    // Frames queued and not yet played, counted in whole periods;
    // kRenderDeviceInvalidated once the device is gone.
    AudioRenderResult getCurrentPadding(uint32_t* frames);
    AudioRenderResult start();
    AudioRenderResult stop();
    // Drops what is queued; only while stopped.
    AudioRenderResult reset();
    AudioRenderResult getRenderClient(std::shared_ptr<AudioRenderClient>* render_client);
    AudioRenderResult getSessionControl(std::shared_ptr<AudioSessionControl>* session_control);

private:
    friend class AudioRenderDevice;

    AudioRenderStream(AudioRenderLoop* loop,
                      std::shared_ptr<audio_render_internal::RenderStream> stream);

    AudioRenderLoop* loop_;
    std::shared_ptr<audio_render_internal::RenderStream> stream_;

    AudioRenderStream(const AudioRenderStream&) = delete;
    AudioRenderStream& operator=(const AudioRenderStream&) = delete;
};

// The render service of an initialised stream: the free part of the buffer is filled in place
// between getBuffer and releaseBuffer.
class AudioRenderClient
{
public:
    ~AudioRenderClient();

    // |frames| at most the free frames; |data| stays valid until releaseBuffer.
    AudioRenderResult getBuffer(uint32_t frames, uint8_t** data);
    // Queues |frames| of the buffer (silence with kBufferFlagsSilent).
    AudioRenderResult releaseBuffer(uint32_t frames, uint32_t flags);

private:
    friend class AudioRenderStream;

    AudioRenderClient(AudioRenderLoop* loop,
                      std::shared_ptr<audio_render_internal::RenderStream> stream);

    AudioRenderLoop* loop_;
    std::shared_ptr<audio_render_internal::RenderStream> stream_;

    AudioRenderClient(const AudioRenderClient&) = delete;
    AudioRenderClient& operator=(const AudioRenderClient&) = delete;
};

// The session of a stream: its state and its notifications. Releasing the last reference
// unregisters the notification client, which hears nothing more after that.
class AudioSessionControl
{
public:
    ~AudioSessionControl();

    AudioRenderResult getState(AudioSessionState* state);
    AudioRenderResult registerAudioSessionNotification(AudioSessionEvents* events);
    AudioRenderResult unregisterAudioSessionNotification(AudioSessionEvents* events);

private:
    friend class AudioRenderStream;

    AudioSessionControl(AudioRenderLoop* loop,
                        std::shared_ptr<audio_render_internal::RenderStream> stream);

    AudioRenderLoop* loop_;
    std::shared_ptr<audio_render_internal::RenderStream> stream_;
    // Registered through this control; unregistered when it goes.
    std::vector<AudioSessionEvents*> registered_;

    AudioSessionControl(const AudioSessionControl&) = delete;
    AudioSessionControl& operator=(const AudioSessionControl&) = delete;
};

// One render endpoint: a PulseAudio sink, or the null device.
class AudioRenderDevice
{
public:
    ~AudioRenderDevice();

    // The sink's name; "null" for the null device.
    const std::string& id() const { return id_; }
    // kDeviceStateActive while the sink exists.
    AudioRenderResult getState(uint32_t* state);
    AudioRenderResult activate(std::shared_ptr<AudioRenderStream>* stream);

private:
    friend class AudioRenderEnumerator;

    AudioRenderDevice(AudioRenderLoop* loop,
                      std::shared_ptr<audio_render_internal::Connection> connection,
                      std::string id);

    AudioRenderLoop* loop_;
    std::shared_ptr<audio_render_internal::Connection> connection_;
    std::string id_;

    AudioRenderDevice(const AudioRenderDevice&) = delete;
    AudioRenderDevice& operator=(const AudioRenderDevice&) = delete;
};

// The entry point: a connection to the audio server (the one libpulse's client configuration
// names, PULSE_SERVER first; never one it would start), or to nothing, which offers the null
// device.
class AudioRenderEnumerator
{
public:
    // Runs the loop while it connects.
    static AudioRenderResult create(AudioRenderLoop* loop,
                                    std::shared_ptr<AudioRenderEnumerator>* enumerator);
    ~AudioRenderEnumerator();

    // True when no server answered and the null device stands in.
    bool isNull() const;

    // The default render device for the console role; runs the loop while it asks.
    AudioRenderResult getDefaultAudioEndpoint(std::shared_ptr<AudioRenderDevice>* device);

private:
    AudioRenderEnumerator(AudioRenderLoop* loop,
                          std::shared_ptr<audio_render_internal::Connection> connection);

    AudioRenderLoop* loop_;
    std::shared_ptr<audio_render_internal::Connection> connection_;

    AudioRenderEnumerator(const AudioRenderEnumerator&) = delete;
    AudioRenderEnumerator& operator=(const AudioRenderEnumerator&) = delete;
};

} // namespace base::win

#endif // BASE_AUDIO_WIN_AUDIO_RENDER_WIN_H
