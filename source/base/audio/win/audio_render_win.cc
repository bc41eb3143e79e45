/*
 * Puts a Core Audio style render interface on top of a PulseAudio server, with a timer-driven null
 * device when no server answers. Control goes from enumerator to device to stream, then to render
 * and session objects that share one inner stream; samples pass through a staging buffer to the
 * server or are merely counted. No thread is started here: server events are handled while a
 * caller sits in waitForEvents or runUntil, holding the loop's lock except during poll. A stream
 * must be initialized before it can be filled or started, and once disconnected it stays so, which
 * means playing on takes a new stream.
 */
#include "base/audio/win/audio_render_win.h"

#include "base/logging.h"

#include <poll.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace base::win {

namespace {

// How long a call waits for the server before it gives up.
constexpr int kServerTimeoutMs = 5000;

// The device's defaults: a buffer of 40 ms fed in periods of 10 ms. Free room is offered in
// whole periods, as an event-driven shared-mode stream sees it.
constexpr int64_t kDefaultBufferDuration = 400000; // 100 ns units
constexpr int64_t kDefaultPeriod = 100000;
constexpr int64_t kHundredNsPerSecond = 10000000;

constexpr char kNullDeviceId[] = "null";
constexpr char kRenderClientName[] = "Orvinta";
constexpr char kStreamName[] = "Remote desktop audio";

// Accepts 16-bit PCM and 32-bit float, and only when the derived fields agree with the basic ones.
// The later code relies on this check: it takes the frame size from block_align and narrows the
// channel count to 8 bits.
bool isSupportedFormat(const WaveFormatExtensible& format)
{
    if (format.format_tag != WaveFormatExtensible::kFormatTagExtensible ||
        format.extension_size < WaveFormatExtensible::kExtensionSize)
        return false;
    if (format.channels < 1 || format.channels > PA_CHANNELS_MAX)
        return false;
    if (format.samples_per_sec < 1 || format.samples_per_sec > PA_RATE_MAX)
        return false;
    const bool pcm16 = format.sub_format == WaveFormatExtensible::SubFormat::PCM &&
                       format.bits_per_sample == 16 && format.valid_bits_per_sample == 16;
    const bool float32 = format.sub_format == WaveFormatExtensible::SubFormat::IEEE_FLOAT &&
                         format.bits_per_sample == 32 && format.valid_bits_per_sample == 32;
    if (!pcm16 && !float32)
        return false;
    // 16-bit stereo gives 2 * 2 = 4 bytes a frame, so at 48000 Hz avg_bytes_per_sec has to be
    // 192000.
    const uint32_t frame_bytes = format.channels * (format.bits_per_sample / 8u);
    return format.block_align == frame_bytes &&
           format.avg_bytes_per_sec == frame_bytes * format.samples_per_sec;
}

// Expects a format that passed isSupportedFormat: whatever is not PCM is described as 32-bit
// float.
pa_sample_spec sampleSpecOf(const WaveFormatExtensible& format)
{
    pa_sample_spec spec;
    spec.format = format.sub_format == WaveFormatExtensible::SubFormat::PCM ? PA_SAMPLE_S16LE
                                                                            : PA_SAMPLE_FLOAT32LE;
    spec.rate = format.samples_per_sec;
    spec.channels = static_cast<uint8_t>(format.channels);
    return spec;
}

// Converts 100 ns units to frames, rounding down. It multiplies before it divides to keep the
// precision: 100000 * 48000 / 10000000 = 480 frames.
uint32_t framesOf(int64_t duration, uint32_t rate)
{
    return static_cast<uint32_t>(duration * rate / kHundredNsPerSecond);
}

} // namespace

// A result is either one of the layer's own codes or a positive PulseAudio error handed through by
// lastError(), so positive values without a case of their own are looked up with pa_strerror.
std::string renderErrorText(AudioRenderResult result)
{
    const char* text = nullptr;
    switch (result)
    {
        case kRenderOk:
            text = "Success";
            break;
        case kRenderFail:
            text = "Unspecified failure";
            break;
        case kRenderInvalidArgument:
            text = "Invalid argument";
            break;
        case kRenderDeviceInvalidated:
            text = "The audio device is no longer available";
            break;
        case kRenderNotInitialized:
            text = "The audio stream has not been initialized";
            break;
        case kRenderAlreadyInitialized:
            text = "The audio stream is already initialized";
            break;
        case kRenderUnsupportedFormat:
            text = "The requested format is not supported";
            break;
        case kRenderNotFound:
            text = "Element not found";
            break;
        case kRenderTimedOut:
            text = "The audio server did not answer in time";
            break;
        case kRenderBufferTooLarge:
            text = "The requested buffer is larger than the free part of the buffer";
            break;
        default:
            text = result > 0 ? pa_strerror(result) : "Unknown error";
            break;
    }
    return std::string(text) + " (" + std::to_string(result) + ")";
}

// The event is an eventfd whose counter starts at 0, meaning not signalled. It is non-blocking
// because takeEvent and resetEvent read it without knowing whether a signal is there. When eventfd
// fails, the returned handle holds the negative value.
ScopedHandle createAutoResetEvent()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        PLOG(ERROR) << "eventfd failed";
    return ScopedHandle(fd);
}

// Signals add up in the counter and one read takes them all, so three calls before the waiter
// wakes count as a single signal.
void setEvent(HANDLE event)
{
    const uint64_t one = 1;
    // A full counter is already signalled.
    [[maybe_unused]] const ssize_t written = ::write(event, &one, sizeof(one));
}

// Reading sets the counter back to 0. On an event that is not signalled the read fails at once,
// which is just as good here.
void resetEvent(HANDLE event)
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(event, &count, sizeof(count));
}

namespace {

// Takes the signal of |event| when it has one.
bool takeEvent(HANDLE event)
{
    // A successful read also clears the counter, which is what makes the event reset itself when a
    // wait takes it.
    uint64_t count = 0;
    return ::read(event, &count, sizeof(count)) == sizeof(count);
}

} // namespace

//--------------------------------------------------------------------------------------------------
// The loop.
//--------------------------------------------------------------------------------------------------

AudioRenderLoop::AudioRenderLoop() : mainloop_(pa_mainloop_new())
{
    if (!mainloop_)
    {
        LOG(ERROR) << "pa_mainloop_new failed";
        return;
    }
    // With its own poll function the loop can sleep on the caller's events together with the
    // server's descriptors, and can give up the lock while it sleeps.
    pa_mainloop_set_poll_func(mainloop_, &AudioRenderLoop::pollFunction, this);
}

AudioRenderLoop::~AudioRenderLoop()
{
    if (mainloop_)
        pa_mainloop_free(mainloop_);
}

// static
int AudioRenderLoop::pollFunction(pollfd* fds, unsigned long count, int timeout, void* self)
{
    // Runs inside iterate() with the mutex held. The library's descriptors go first in the copy
    // and the waited events after them, so the first |count| results can be handed back by index.
    AudioRenderLoop* loop = static_cast<AudioRenderLoop*>(self);
    loop->poll_fds_.assign(fds, fds + count);
    for (HANDLE event : loop->waited_events_)
        loop->poll_fds_.push_back(pollfd{event, POLLIN, 0});

    // Other threads may call into the layer while the loop sleeps.
    loop->mutex_.unlock();
    const int result = ::poll(loop->poll_fds_.data(), loop->poll_fds_.size(), timeout);
    // Locking the mutex may change errno, while the library looks at errno when poll reports a
    // failure, for instance to tell an interrupted call.
    const int saved_errno = errno;
    loop->mutex_.lock();

    // Results of the waited events are not handed back, as the library does not know these
    // descriptors; waitForEvents finds out by reading them.
    for (unsigned long i = 0; i < count; ++i)
        fds[i].revents = loop->poll_fds_[i].revents;
    errno = saved_errno;
    return result;
}

// One pass of the loop: prepare, sleep, dispatch. PulseAudio callbacks run in the dispatch step,
// on the calling thread and with the lock held. A negative timeout sleeps until something happens.
bool AudioRenderLoop::iterate(int timeout_ms)
{
    // The library takes microseconds here.
    if (pa_mainloop_prepare(mainloop_, timeout_ms < 0 ? -1 : timeout_ms * 1000) < 0)
        return false;
    if (pa_mainloop_poll(mainloop_) < 0)
        return false;
    return pa_mainloop_dispatch(mainloop_) >= 0;
}

// Drives the loop until |done| holds, so the callbacks that change the condition run within this
// call. A condition that holds from the start returns true without a pass. False means that the
// time ran out or the loop failed. The caller must hold the lock.
template <typename Done>
bool AudioRenderLoop::runUntil(Done done, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // The cast above cuts off part of a millisecond, and the added one makes up for it. With
        // 2.7 ms left, a sleep of 2 ms would leave 0.7 ms, which counts as 0, and the wait would
        // end before its deadline.
        if (!iterate(static_cast<int>(left.count()) + 1))
            return false;
    }
    return true;
}

// Returns the index of the event it took, or -1 when the loop is missing or fails. This wait is
// also what keeps a playing stream going, since server requests and timer ticks are handled in its
// passes.
int AudioRenderLoop::waitForEvents(std::span<const HANDLE> events)
{
    if (!mainloop_)
        return -1;

    std::unique_lock<std::mutex> guard = lock();
    // pollFunction reads this list, so it has to be filled before the first pass and emptied on
    // each way out; otherwise later passes would wake for events that nobody waits for.
    waited_events_.assign(events.begin(), events.end());
    for (;;)
    {
        // With several events signalled the lowest index wins and the others stay signalled for
        // the next call, so the order of |events| is their priority. An event set after this check
        // still ends the coming poll, because its descriptor stays readable until it is read.
        for (size_t i = 0; i < events.size(); ++i)
        {
            if (takeEvent(events[i]))
            {
                waited_events_.clear();
                return static_cast<int>(i);
            }
        }
        // Wakes for any reason, such as server traffic or a wakeUp() from another thread, and then
        // looks at the events again. A callback run in this pass may itself have signalled one of
        // them.
        if (!iterate(-1))
        {
            waited_events_.clear();
            return -1;
        }
    }
}

namespace audio_render_internal {

//--------------------------------------------------------------------------------------------------
// The server connection.
//--------------------------------------------------------------------------------------------------

// A connection to the audio server, or none (the null device). Used with the loop's lock held.
class Connection
{
public:
    explicit Connection(AudioRenderLoop* loop) : loop_(loop) {}

    ~Connection()
    {
        if (context_)
        {
            // Disconnecting changes the context's state, so the callback is taken off first to
            // keep it from reaching an object that is being destroyed.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
    }

    // Connects; without a server the connection stays null.
    void connect()
    {
        context_ = pa_context_new(pa_mainloop_get_api(loop_->mainloop()), kRenderClientName);
        if (!context_)
        {
            LOG(WARNING) << "pa_context_new failed";
            return;
        }
        // Set before connecting, because the wait below looks at state_, which changes only
        // through this callback.
        pa_context_set_state_callback(context_, &Connection::onStateChanged, this);

        // The wait ends on success as well as on failure, hence the last check of the state. With
        // PA_CONTEXT_NOAUTOSPAWN a missing server is not launched, so the null device takes over.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            !loop_->runUntil(
                [this] { return state_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state_); },
                kServerTimeoutMs) ||
            state_ != PA_CONTEXT_READY)
        {
            LOG(INFO) << "No audio server (" << pa_strerror(pa_context_errno(context_))
                      << "); playing to the null device";
            // The null pointer left at the end of this teardown is what isNull() goes by from then
            // on.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }

    AudioRenderLoop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool isNull() const { return context_ == nullptr; }
    // Not the opposite of isNull(): a connection whose server went away is neither. Its objects
    // then report an invalidated device instead of turning into the null device.
    bool isReady() const { return context_ && state_ == PA_CONTEXT_READY; }

    // The context's error code is passed on as it is when positive. Without an error on record the
    // result is kRenderFail, so a failed call is not mistaken for a success.
    AudioRenderResult lastError() const
    {
        if (!context_)
            return kRenderFail;
        const int error = pa_context_errno(context_);
        return error > 0 ? error : kRenderFail;
    }

    // Runs |operation| to its end; false when it did not finish (it is cancelled then, so its
    // callback never runs).
    bool finish(pa_operation* operation)
    {
        if (!operation)
            return false;
        // Callers let the operation's callback write to their stack, so no operation may be left
        // running when this returns.
        const bool done = loop_->runUntil(
            [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
            kServerTimeoutMs);
        // An operation also stops running when it is cancelled, for example because the connection
        // broke, and then there is no result to use.
        const bool completed = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
        if (!completed)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return completed;
    }

    // Asks the server and waits for the answer. |name| is written only on success; kRenderNotFound
    // means that the server is there but names no default sink.
    AudioRenderResult defaultSinkName(std::string* name)
    {
        if (!isReady())
            return kRenderDeviceInvalidated;
        struct Answer
        {
            bool received = false;
            std::string sink;
        } answer;
        pa_operation* operation = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                Answer* answer = static_cast<Answer*>(data);
                answer->received = true;
                if (info && info->default_sink_name)
                    answer->sink = info->default_sink_name;
            },
            &answer);
        // A missing answer has two causes, told apart by the connection: still ready means the
        // server was too slow, otherwise it is gone.
        if (!finish(operation) || !answer.received)
            return isReady() ? kRenderTimedOut : kRenderDeviceInvalidated;
        if (answer.sink.empty())
            return kRenderNotFound;
        *name = answer.sink;
        return kRenderOk;
    }

    // Does not go through finish(), as here each end of the operation is an answer and only
    // running out of time is a failure. |exists| is written only when the result is kRenderOk.
    AudioRenderResult sinkExists(const std::string& name, bool* exists)
    {
        if (!isReady())
            return kRenderDeviceInvalidated;
        struct Answer
        {
            bool found = false;
        } answer;
        pa_operation* operation = pa_context_get_sink_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                // The callback comes once for the sink with eol at 0 and once more to end the
                // list, or with a negative eol on an error. Only the first kind carries a sink.
                if (eol == 0 && info && info->state != PA_SINK_INVALID_STATE)
                    static_cast<Answer*>(data)->found = true;
            },
            &answer);
        // A sink that is not there ends the operation with an error, not a failure here.
        if (!operation)
            return lastError();
        const bool done = loop_->runUntil(
            [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
            kServerTimeoutMs);
        if (!done)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (!done)
            return kRenderTimedOut;
        *exists = answer.found;
        return kRenderOk;
    }

private:
    static void onStateChanged(pa_context* context, void* self)
    {
        static_cast<Connection*>(self)->state_ = pa_context_get_state(context);
    }

    AudioRenderLoop* const loop_;
    pa_context* context_ = nullptr;
    // A copy of the context's state, kept up to date by onStateChanged during the loop's passes.
    pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
};

//--------------------------------------------------------------------------------------------------
// Streams.
//--------------------------------------------------------------------------------------------------

// One render stream, shared by its audio client, render client and session control. Used with
// the loop's lock held.
class RenderStream
{
public:
    explicit RenderStream(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection))
    {}
    // Gives back the references taken in addSessionEvents for handlers that are still registered.
    virtual ~RenderStream()
    {
        for (AudioSessionEvents* events : session_events_)
            events->release();
    }

    // Works out the sizes first, because open() builds on them. At 48000 Hz with both durations 0,
    // the period is 480 frames and the buffer 1920, four periods.
    AudioRenderResult initialize(uint32_t stream_flags, int64_t buffer_duration,
                                 int64_t periodicity, const WaveFormatExtensible& format)
    {
        if (initialized_)
            return kRenderAlreadyInitialized;
        if (!isSupportedFormat(format))
            return kRenderUnsupportedFormat;

        event_callback_ = (stream_flags & kStreamFlagsEventCallback) != 0;
        frame_bytes_ = format.block_align;
        const int64_t period = periodicity > 0 ? periodicity : kDefaultPeriod;
        // At least two periods, so that one can be filled while another plays.
        const int64_t duration =
            std::max(buffer_duration > 0 ? buffer_duration : kDefaultBufferDuration, 2 * period);
        period_frames_ = std::max<uint32_t>(framesOf(period, format.samples_per_sec), 1);
        buffer_frames_ = framesOf(duration, format.samples_per_sec);
        // The buffer is kept a whole number of periods: 250000 units at 48000 Hz are 1200 frames,
        // cut to 960 with a period of 480. getCurrentPadding counts on this.
        buffer_frames_ -= buffer_frames_ % period_frames_;

        const AudioRenderResult result = open(format);
        if (result == kRenderOk)
            initialized_ = true;
        return result;
    }

    // Accepted only for a stream initialized with the event flag. The handle is stored and not
    // owned, so the caller must keep the event open for as long as the stream may signal it.
    AudioRenderResult setEventHandle(HANDLE event)
    {
        if (!initialized_)
            return kRenderNotInitialized;
        if (!event_callback_ || event < 0)
            return kRenderInvalidArgument;
        event_ = event;
        return kRenderOk;
    }

    // Meaningful only after initialize(), since open() may replace the requested size with the one
    // the server granted.
    AudioRenderResult getBufferSize(uint32_t* frames)
    {
        if (!initialized_)
            return kRenderNotInitialized;
        *frames = buffer_frames_;
        return kRenderOk;
    }

    // Reports the free room in whole periods and counts the rest as filled. With a buffer of 1920
    // and a period of 480, 700 free frames count as 480 and give a padding of 1440; 300 free
    // frames give 1920, no room at all.
    AudioRenderResult getCurrentPadding(uint32_t* frames)
    {
        if (!initialized_)
            return kRenderNotInitialized;
        uint32_t free_frames = 0;
        const AudioRenderResult result = freeFrames(&free_frames);
        if (result != kRenderOk)
            return result;
        // A server that has run dry may ask for more than the buffer holds; without this limit the
        // subtraction below would wrap around.
        free_frames = std::min(free_frames, buffer_frames_);
        free_frames -= free_frames % period_frames_;
        *frames = buffer_frames_ - free_frames;
        return kRenderOk;
    }

    // Hands out a staging buffer of the stream's own; nothing reaches the device before
    // releaseBuffer. The pointer is good until the next getBuffer, which may move the memory.
    AudioRenderResult getBuffer(uint32_t frames, uint8_t** data)
    {
        if (!initialized_)
            return kRenderNotInitialized;
        uint32_t padding = 0;
        const AudioRenderResult result = getCurrentPadding(&padding);
        if (result != kRenderOk)
            return result;
        if (frames > buffer_frames_ - padding)
            return kRenderBufferTooLarge;
        // Bytes from the previous portion stay in place when the size is the same, so the caller
        // has to write each frame it releases or pass kBufferFlagsSilent.
        buffer_.resize(static_cast<size_t>(frames) * frame_bytes_);
        *data = buffer_.data();
        return kRenderOk;
    }

    // Fewer frames than were asked for may be released, and the rest is dropped. Zero frames
    // succeed without a write, and more than the staging buffer holds is an invalid argument.
    AudioRenderResult releaseBuffer(uint32_t frames, uint32_t flags)
    {
        if (!initialized_)
            return kRenderNotInitialized;
        const size_t bytes = static_cast<size_t>(frames) * frame_bytes_;
        if (bytes > buffer_.size())
            return kRenderInvalidArgument;
        if (flags & kBufferFlagsSilent)
            std::memset(buffer_.data(), 0, bytes);
        if (!bytes)
            return kRenderOk;
        return write(buffer_.data(), bytes);
    }

    AudioRenderResult start()
    {
        if (!initialized_)
            return kRenderNotInitialized;
        return setRunning(true);
    }

    AudioRenderResult stop()
    {
        if (!initialized_)
            return kRenderNotInitialized;
        return setRunning(false);
    }

    // Discards what is queued. The stream has to be stopped first, and a disconnected one is
    // reported as such before that is looked at.
    AudioRenderResult reset()
    {
        if (!initialized_)
            return kRenderNotInitialized;
        if (disconnected_)
            return kRenderDeviceInvalidated;
        if (running_)
            return kRenderFail;
        return drop();
    }

    // The disconnection is checked first because running_ keeps its value when the device goes
    // away.
    AudioSessionState sessionState() const
    {
        if (disconnected_)
            return AudioSessionState::EXPIRED;
        return running_ ? AudioSessionState::ACTIVE : AudioSessionState::INACTIVE;
    }

    // Takes one reference per entry. A handler added twice is called twice and has to be removed
    // twice.
    void addSessionEvents(AudioSessionEvents* events)
    {
        events->addRef();
        session_events_.push_back(events);
    }

    // Removes one entry and gives back its reference; false when the handler is not in the list.
    bool removeSessionEvents(AudioSessionEvents* events)
    {
        auto it = std::find(session_events_.begin(), session_events_.end(), events);
        if (it == session_events_.end())
            return false;
        session_events_.erase(it);
        events->release();
        return true;
    }

protected:
    // Called by initialize() once the period, buffer and frame sizes are set. It may change
    // buffer_frames_, but has to keep it a multiple of period_frames_.
    virtual AudioRenderResult open(const WaveFormatExtensible& format) = 0;
    // May report more than the buffer holds; getCurrentPadding limits the value.
    virtual AudioRenderResult freeFrames(uint32_t* frames) = 0;
    virtual AudioRenderResult write(const uint8_t* data, size_t bytes) = 0;
    // An implementation sets running_ itself, and only once the request was accepted.
    virtual AudioRenderResult setRunning(bool running) = 0;
    virtual AudioRenderResult drop() = 0;

    // Friends of the loop; the stream kinds reach it through these.
    template <typename Done>
    bool runLoopUntil(Done done, int timeout_ms)
    {
        return connection_->loop()->runUntil(done, timeout_ms);
    }
    pa_mainloop* mainloop() const { return connection_->loop()->mainloop(); }

    // A period of the buffer is free again.
    void signalSamplesEvent()
    {
        // Without an event handle there is nobody to wake, and the caller has to ask for the
        // padding on its own.
        if (event_ >= 0)
            setEvent(event_);
    }

    void notifyDisconnected(AudioSessionDisconnectReason reason)
    {
        // A stream reports its end once, even if it goes through both the failed and the
        // terminated state.
        if (disconnected_)
            return;
        // Set before the handlers run. They are called by the thread that drives the loop, with
        // its plain mutex held, which is why calling back into the layer from one would lock up.
        disconnected_ = true;
        // A handler may not call into the layer, so the list cannot change meanwhile.
        for (AudioSessionEvents* events : session_events_)
            events->onSessionDisconnected(reason);
    }

    // Shared so that the server connection outlives the stream, whichever of the outer objects is
    // dropped first.
    const std::shared_ptr<Connection> connection_;
    uint32_t frame_bytes_ = 0;
    uint32_t period_frames_ = 0;
    uint32_t buffer_frames_ = 0;
    bool running_ = false;
    // Not cleared again once set; playback has to move to a new stream.
    bool disconnected_ = false;

private:
    bool initialized_ = false;
    bool event_callback_ = false;
    HANDLE event_ = kInvalidHandle;
    std::vector<uint8_t> buffer_;
    std::vector<AudioSessionEvents*> session_events_;
};

// A playback stream on a sink. It may not move: when the sink goes, the stream fails, and the
// session hears of a removed device.
class PulseStream final : public RenderStream
{
public:
    PulseStream(std::shared_ptr<Connection> connection, std::string sink)
        : RenderStream(std::move(connection)), sink_(std::move(sink))
    {}

    ~PulseStream() final
    {
        if (stream_)
        {
            // Taken off before the disconnect, or its state change would be announced to the
            // handlers as a lost device while this object is being destroyed.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

protected:
    AudioRenderResult open(const WaveFormatExtensible& format) final
    {
        // The connection may have been lost between activating the device and initializing the
        // stream.
        if (!connection_->isReady())
            return kRenderDeviceInvalidated;

        const pa_sample_spec spec = sampleSpecOf(format);
        pa_channel_map map;
        pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(connection_->context(), kStreamName, &spec, &map);
        if (!stream_)
            return connection_->lastError();
        // Both callbacks are in place before connecting, so no state change or request for samples
        // is missed.
        pa_stream_set_state_callback(stream_, &PulseStream::onStateChanged, this);
        pa_stream_set_write_callback(stream_, &PulseStream::onWritable, this);

        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<uint32_t>(-1);
        // How much the server should keep queued. The default 40 ms of 16-bit stereo at 48000 Hz
        // are 1920 * 4 = 7680 bytes.
        attributes.tlength = buffer_frames_ * frame_bytes_;
        attributes.prebuf = static_cast<uint32_t>(-1);
        // The server is to ask for at least a period at a time, 480 * 4 = 1920 bytes in the same
        // example, so that a wakeup tends to find a whole period free.
        attributes.minreq = period_frames_ * frame_bytes_;
        attributes.fragsize = static_cast<uint32_t>(-1);

        // Starting corked holds playback back until start(). Forbidding moves makes the stream
        // fail when its sink goes, and that failure is what the disconnection notice depends on.
        const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(stream_, sink_.c_str(), &attributes, flags, nullptr,
                                       nullptr) < 0)
            return connection_->lastError();

        // The stream leaves the creating state either ready or failed, so the check after the wait
        // tells the two apart.
        if (!runLoopUntil([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                          kServerTimeoutMs))
            return kRenderTimedOut;
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return connection_->lastError();

        // The server may round the buffer; the stream's buffer is what it granted.
        if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_))
        {
            // A grant of 7000 bytes at 4 bytes a frame is 1750 frames, cut to 1440 with a period
            // of 480. A grant below two periods is passed over and the requested size stays.
            const uint32_t frames = granted->tlength / frame_bytes_;
            if (frames >= 2 * period_frames_)
                buffer_frames_ = frames - frames % period_frames_;
        }
        return kRenderOk;
    }

    AudioRenderResult freeFrames(uint32_t* frames) final
    {
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return kRenderDeviceInvalidated;
        const size_t writable = pa_stream_writable_size(stream_);
        if (writable == static_cast<size_t>(-1))
            return kRenderDeviceInvalidated;
        *frames = static_cast<uint32_t>(std::min<size_t>(writable / frame_bytes_, UINT32_MAX));
        return kRenderOk;
    }

    AudioRenderResult write(const uint8_t* data, size_t bytes) final
    {
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return kRenderDeviceInvalidated;
        // Without a free callback the library copies the data, so the staging buffer can be used
        // again right away.
        if (pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return connection_->lastError();
        // The samples are sent by a pass of the loop, and the loop may be asleep in poll on
        // another thread.
        wakeUp();
        return kRenderOk;
    }

    AudioRenderResult setRunning(bool running) final
    {
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return kRenderDeviceInvalidated;
        pa_operation* operation = pa_stream_cork(stream_, running ? 0 : 1, nullptr, nullptr);
        if (!operation)
            return connection_->lastError();
        // The request leaves with the loop's next pass, whichever thread runs it.
        pa_operation_unref(operation);
        // Set when the request is queued, without waiting for the server to confirm it.
        running_ = running;
        wakeUp();
        return kRenderOk;
    }

    // Flushing makes the server throw away the samples it has not played yet.
    AudioRenderResult drop() final
    {
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return kRenderDeviceInvalidated;
        pa_operation* operation = pa_stream_flush(stream_, nullptr, nullptr);
        if (!operation)
            return connection_->lastError();
        pa_operation_unref(operation);
        wakeUp();
        return kRenderOk;
    }

private:
    void wakeUp() { pa_mainloop_wakeup(mainloop()); }

    // Runs in a dispatch step with the lock held. States on the way to readiness are ignored, as
    // open() watches those itself.
    static void onStateChanged(pa_stream* stream, void* data)
    {
        PulseStream* self = static_cast<PulseStream*>(data);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
            return;
        // A stream that fails while its server still talks to us lost its sink; otherwise the
        // server went away.
        self->notifyDisconnected(self->connection_->isReady()
                                     ? AudioSessionDisconnectReason::DEVICE_REMOVAL
                                     : AudioSessionDisconnectReason::SERVER_SHUTDOWN);
    }

    // The server asks for samples here. When the render thread is the one driving the loop, the
    // event is set during its own pass and waitForEvents takes it right after.
    static void onWritable(pa_stream* /* stream */, size_t /* bytes */, void* data)
    {
        static_cast<PulseStream*>(data)->signalSamplesEvent();
    }

    const std::string sink_;
    pa_stream* stream_ = nullptr;
};

// The null device: it takes a period of samples every period while running and discards them.
class NullStream final : public RenderStream
{
public:
    explicit NullStream(std::shared_ptr<Connection> connection)
        : RenderStream(std::move(connection))
    {}

    ~NullStream() final
    {
        // Has to come before timer_ closes its descriptor, which the loop would otherwise still
        // watch. Members are destroyed after this body, so the order holds.
        if (timer_event_)
            pa_mainloop_get_api(mainloop())->io_free(timer_event_);
    }

protected:
    // Creates the timer without starting it; ticks begin with setRunning(true).
    AudioRenderResult open(const WaveFormatExtensible& format) final
    {
        timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!timer_.isValid())
        {
            PLOG(ERROR) << "timerfd_create failed";
            return kRenderFail;
        }
        // Worked out from the rounded frame count, so that the pace fits the sample rate: 480
        // frames at 48000 Hz take 10000000 ns.
        period_ns_ = static_cast<int64_t>(period_frames_) * 1000000000 / format.samples_per_sec;
        pa_mainloop_api* api = pa_mainloop_get_api(mainloop());
        timer_event_ =
            api->io_new(api, timer_.get(), PA_IO_EVENT_INPUT, &NullStream::onTimer, this);
        return timer_event_ ? kRenderOk : kRenderFail;
    }

    AudioRenderResult freeFrames(uint32_t* frames) final
    {
        *frames = buffer_frames_ - queued_frames_;
        return kRenderOk;
    }

    // Only the number of frames matters. It is capped at the buffer size, which keeps the
    // subtraction in freeFrames from wrapping.
    AudioRenderResult write(const uint8_t* /* data */, size_t bytes) final
    {
        queued_frames_ = std::min<uint32_t>(
            buffer_frames_, queued_frames_ + static_cast<uint32_t>(bytes / frame_bytes_));
        return kRenderOk;
    }

    AudioRenderResult setRunning(bool running) final
    {
        // Left at zero, the setting disarms the timer, which is the stop case. Otherwise the first
        // tick comes a full period after the start.
        itimerspec spec = {};
        if (running)
        {
            spec.it_value.tv_nsec = static_cast<long>(period_ns_);
            spec.it_interval.tv_nsec = static_cast<long>(period_ns_);
        }
        if (::timerfd_settime(timer_.get(), 0, &spec, nullptr) != 0)
        {
            PLOG(ERROR) << "timerfd_settime failed";
            return kRenderFail;
        }
        // Stopping leaves the queued count as it is, so a later start goes on from there; drop()
        // is what empties it.
        running_ = running;
        return kRenderOk;
    }

    AudioRenderResult drop() final
    {
        queued_frames_ = 0;
        return kRenderOk;
    }

private:
    static void onTimer(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data)
    {
        NullStream* self = static_cast<NullStream*>(data);
        uint64_t periods = 0;
        // The read yields the number of ticks since the last one and must happen even when
        // stopped, because an unread timer stays readable and would keep waking the loop.
        if (::read(fd, &periods, sizeof(periods)) != sizeof(periods) || !self->running_)
            return;
        // A late pass catches up on the periods it missed. With 960 frames queued, one tick leaves
        // 480, and three ticks, worth 1440 frames, leave 0 and not a wrapped value.
        const uint64_t played = periods * self->period_frames_;
        self->queued_frames_ = played >= self->queued_frames_
                                   ? 0
                                   : self->queued_frames_ - static_cast<uint32_t>(played);
        self->signalSamplesEvent();
    }

    ScopedHandle timer_;
    pa_io_event* timer_event_ = nullptr;
    int64_t period_ns_ = 0;
    // Frames written and not yet played, between 0 and buffer_frames_.
    uint32_t queued_frames_ = 0;
};

} // namespace audio_render_internal

using audio_render_internal::Connection;
using audio_render_internal::NullStream;
using audio_render_internal::PulseStream;
using audio_render_internal::RenderStream;

//--------------------------------------------------------------------------------------------------
// The Core Audio objects.
//--------------------------------------------------------------------------------------------------

AudioRenderStream::AudioRenderStream(AudioRenderLoop* loop, std::shared_ptr<RenderStream> stream)
    : loop_(loop), stream_(std::move(stream))
{}

// The pointer is dropped by hand while the lock is held. This may be the last owner, and
// destroying the inner stream calls into the main loop; left to the member's own destruction, that
// would happen after the lock was given up.
AudioRenderStream::~AudioRenderStream()
{
    auto guard = loop_->lock();
    stream_.reset();
}

AudioRenderResult AudioRenderStream::isFormatSupported(
    ShareMode share_mode, const WaveFormatExtensible& format,
    std::unique_ptr<WaveFormatExtensible>* closest_match)
{
    // Cleared on each path, as no alternative format is ever suggested.
    if (closest_match)
        closest_match->reset();
    if (share_mode != ShareMode::SHARED)
        return kRenderUnsupportedFormat;
    // The server converts every format it can describe to its sink's own, so a format is taken
    // exactly or not at all.
    return isSupportedFormat(format) ? kRenderOk : kRenderUnsupportedFormat;
}

// Exclusive use of a device is refused before the stream is touched, so a second try in shared
// mode is still possible.
AudioRenderResult AudioRenderStream::initialize(ShareMode share_mode, uint32_t stream_flags,
                                                int64_t buffer_duration, int64_t periodicity,
                                                const WaveFormatExtensible& format)
{
    if (share_mode != ShareMode::SHARED)
        return kRenderUnsupportedFormat;
    auto guard = loop_->lock();
    return stream_->initialize(stream_flags, buffer_duration, periodicity, format);
}

AudioRenderResult AudioRenderStream::setEventHandle(HANDLE event)
{
    auto guard = loop_->lock();
    return stream_->setEventHandle(event);
}

AudioRenderResult AudioRenderStream::getBufferSize(uint32_t* frames)
{
    if (!frames)
        return kRenderInvalidArgument;
    auto guard = loop_->lock();
    return stream_->getBufferSize(frames);
}

AudioRenderResult AudioRenderStream::getCurrentPadding(uint32_t* frames)
{
    if (!frames)
        return kRenderInvalidArgument;
    auto guard = loop_->lock();
    return stream_->getCurrentPadding(frames);
}

AudioRenderResult AudioRenderStream::start()
{
    auto guard = loop_->lock();
    return stream_->start();
}

AudioRenderResult AudioRenderStream::stop()
{
    auto guard = loop_->lock();
    return stream_->stop();
}

AudioRenderResult AudioRenderStream::reset()
{
    auto guard = loop_->lock();
    return stream_->reset();
}

// Can be called before initialize(); the client's calls then return kRenderNotInitialized until
// the shared stream is set up.
AudioRenderResult AudioRenderStream::getRenderClient(
    std::shared_ptr<AudioRenderClient>* render_client)
{
    if (!render_client)
        return kRenderInvalidArgument;
    render_client->reset(new AudioRenderClient(loop_, stream_));
    return kRenderOk;
}

AudioRenderResult AudioRenderStream::getSessionControl(
    std::shared_ptr<AudioSessionControl>* session_control)
{
    if (!session_control)
        return kRenderInvalidArgument;
    session_control->reset(new AudioSessionControl(loop_, stream_));
    return kRenderOk;
}

AudioRenderClient::AudioRenderClient(AudioRenderLoop* loop, std::shared_ptr<RenderStream> stream)
    : loop_(loop), stream_(std::move(stream))
{}

// Same order as in the stream's destructor: whichever of the sharing objects goes last destroys
// the inner stream, under the lock.
AudioRenderClient::~AudioRenderClient()
{
    auto guard = loop_->lock();
    stream_.reset();
}

// The lock covers this call and releaseBuffer separately. While the caller fills the memory in
// between, other threads can use the loop.
AudioRenderResult AudioRenderClient::getBuffer(uint32_t frames, uint8_t** data)
{
    if (!data)
        return kRenderInvalidArgument;
    auto guard = loop_->lock();
    return stream_->getBuffer(frames, data);
}

AudioRenderResult AudioRenderClient::releaseBuffer(uint32_t frames, uint32_t flags)
{
    auto guard = loop_->lock();
    return stream_->releaseBuffer(frames, flags);
}

AudioSessionControl::AudioSessionControl(AudioRenderLoop* loop,
                                         std::shared_ptr<RenderStream> stream)
    : loop_(loop), stream_(std::move(stream))
{}

AudioSessionControl::~AudioSessionControl()
{
    auto guard = loop_->lock();
    // Handlers registered through this control are removed here, because the stream may live on in
    // the other objects and would keep calling them.
    for (AudioSessionEvents* events : registered_)
        stream_->removeSessionEvents(events);
    stream_.reset();
}

AudioRenderResult AudioSessionControl::getState(AudioSessionState* state)
{
    if (!state)
        return kRenderInvalidArgument;
    auto guard = loop_->lock();
    *state = stream_->sessionState();
    return kRenderOk;
}

// The stream holds a reference to the handler until it is unregistered or this control is
// destroyed. Each registration counts, so registering twice brings two calls.
AudioRenderResult AudioSessionControl::registerAudioSessionNotification(AudioSessionEvents* events)
{
    if (!events)
        return kRenderInvalidArgument;
    auto guard = loop_->lock();
    stream_->addSessionEvents(events);
    registered_.push_back(events);
    return kRenderOk;
}

// Works only on the control the handler was registered with; others return kRenderNotFound.
// Handlers run under this same lock, so on return no call made for the removed registration is
// still in progress.
AudioRenderResult AudioSessionControl::unregisterAudioSessionNotification(
    AudioSessionEvents* events)
{
    auto guard = loop_->lock();
    auto it = std::find(registered_.begin(), registered_.end(), events);
    if (it == registered_.end())
        return kRenderNotFound;
    registered_.erase(it);
    stream_->removeSessionEvents(events);
    return kRenderOk;
}

AudioRenderDevice::AudioRenderDevice(AudioRenderLoop* loop, std::shared_ptr<Connection> connection,
                                     std::string id)
    : loop_(loop), connection_(std::move(connection)), id_(std::move(id))
{}

AudioRenderDevice::~AudioRenderDevice()
{
    auto guard = loop_->lock();
    connection_.reset();
}

// The null device is active at all times. A sink is looked up on the server, which can take up to
// kServerTimeoutMs, and one that is gone gives the state 0 with a successful result.
AudioRenderResult AudioRenderDevice::getState(uint32_t* state)
{
    if (!state)
        return kRenderInvalidArgument;
    auto guard = loop_->lock();
    if (connection_->isNull())
    {
        *state = kDeviceStateActive;
        return kRenderOk;
    }
    bool exists = false;
    const AudioRenderResult result = connection_->sinkExists(id_, &exists);
    if (result != kRenderOk)
        return result;
    *state = exists ? kDeviceStateActive : 0;
    return kRenderOk;
}

// The connection decides the kind of stream. Nothing is opened yet, so a sink that has vanished
// shows up as an error of initialize() and not here.
AudioRenderResult AudioRenderDevice::activate(std::shared_ptr<AudioRenderStream>* stream)
{
    if (!stream)
        return kRenderInvalidArgument;
    auto guard = loop_->lock();
    std::shared_ptr<RenderStream> impl;
    if (connection_->isNull())
        impl = std::make_shared<NullStream>(connection_);
    else
        impl = std::make_shared<PulseStream>(connection_, id_);
    stream->reset(new AudioRenderStream(loop_, std::move(impl)));
    return kRenderOk;
}

AudioRenderEnumerator::AudioRenderEnumerator(AudioRenderLoop* loop,
                                             std::shared_ptr<Connection> connection)
    : loop_(loop), connection_(std::move(connection))
{}

AudioRenderEnumerator::~AudioRenderEnumerator()
{
    auto guard = loop_->lock();
    connection_.reset();
}

// static
AudioRenderResult AudioRenderEnumerator::create(AudioRenderLoop* loop,
                                                std::shared_ptr<AudioRenderEnumerator>* enumerator)
{
    if (!loop || !loop->isValid() || !enumerator)
        return kRenderInvalidArgument;
    auto guard = loop->lock();
    auto connection = std::make_shared<Connection>(loop);
    connection->connect();
    enumerator->reset(new AudioRenderEnumerator(loop, std::move(connection)));
    return kRenderOk;
}

bool AudioRenderEnumerator::isNull() const
{
    return connection_->isNull();
}

AudioRenderResult AudioRenderEnumerator::getDefaultAudioEndpoint(
    std::shared_ptr<AudioRenderDevice>* device)
{
    if (!device)
        return kRenderInvalidArgument;
    auto guard = loop_->lock();
    std::string id = kNullDeviceId;
    if (!connection_->isNull())
    {
        const AudioRenderResult result = connection_->defaultSinkName(&id);
        if (result != kRenderOk)
            return result;
    }
    device->reset(new AudioRenderDevice(loop_, connection_, std::move(id)));
    return kRenderOk;
}

} // namespace base::win
