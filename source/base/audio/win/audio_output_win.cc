/*
 * Plays 48 kHz stereo 16-bit audio from a data callback through a shared-mode render stream.
 * init() builds the stream objects, start() fills the buffer with silence and runs one render
 * thread, and that thread sleeps on three events: stop, restart and samples wanted. A lost device
 * or changed format only raises the restart event, and the render thread itself then runs stop(),
 * init() and start(). The stream pointers are replaced under |audio_lock_|, while |initialized_|
 * and |playing_| decide what start() and stop() do.
 */
#include "base/audio/win/audio_output_win.h"

#include "base/audio/win/audio_util_win.h"
#include "base/logging.h"
#include "base/threading/simple_thread.h"
#include "base/win/scoped_com_initializer.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

namespace base {

namespace {

constexpr uint16_t kChannels = 2;
constexpr uint32_t kSampleRate = 48000;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;
// The callback is asked for 10 ms at a time.
constexpr uint32_t kFramesPerPortion = kSampleRate / 100;
// 480 frames of 2 * 16 / 8 = 4 bytes each: 1920 bytes per callback.
constexpr size_t kBytesPerPortion = kFramesPerPortion * kBlockAlign;

// The real-time priority of the render thread: low among real-time threads, above every normal
// one, as the scheduler's audio class would give it.
constexpr int kRenderThreadPriority = 10;

win::WaveFormatExtensible streamFormat()
{
    win::WaveFormatExtensible format;
    format.format_tag = win::WaveFormatExtensible::kFormatTagExtensible;
    format.channels = kChannels;
    format.samples_per_sec = kSampleRate;
    format.avg_bytes_per_sec = kSampleRate * kBlockAlign;
    format.block_align = kBlockAlign;
    format.bits_per_sample = kBitsPerSample;
    format.extension_size = win::WaveFormatExtensible::kExtensionSize;
    format.valid_bits_per_sample = kBitsPerSample;
    format.channel_mask = win::WaveFormatExtensible::kSpeakerFrontLeft |
                          win::WaveFormatExtensible::kSpeakerFrontRight;
    format.sub_format = win::WaveFormatExtensible::SubFormat::PCM;
    return format;
}

const char* sessionStateToString(win::AudioSessionState state)
{
    switch (state)
    {
        case win::AudioSessionState::INACTIVE:
            return "Inactive";
        case win::AudioSessionState::ACTIVE:
            return "Active";
        case win::AudioSessionState::EXPIRED:
            return "Expired";
    }
    return "Invalid";
}

} // namespace

// Real-time scheduling of the calling thread for its lifetime, best effort: a thread that may not
// have it plays at its normal priority.
class ScopedMMCSSRegistration
{
public:
    // The old policy is saved before it is changed; if it cannot be read nothing is changed, since
    // the destructor could not put it back.
    ScopedMMCSSRegistration()
    {
        if (pthread_getschedparam(pthread_self(), &old_policy_, &old_param_) != 0)
            return;
        sched_param param = {};
        param.sched_priority = kRenderThreadPriority;
        const int error = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
        if (error != 0)
        {
            // pthread functions return the error code instead of setting errno, which PLOG
            // reports.
            errno = error;
            PLOG(ERROR) << "Failed to enable MMCSS on this thread";
            return;
        }
        registered_ = true;
    }

    ~ScopedMMCSSRegistration()
    {
        if (registered_)
            pthread_setschedparam(pthread_self(), old_policy_, &old_param_);
    }

    ScopedMMCSSRegistration(const ScopedMMCSSRegistration&) = delete;
    ScopedMMCSSRegistration& operator=(const ScopedMMCSSRegistration&) = delete;

private:
    int old_policy_ = SCHED_OTHER;
    sched_param old_param_ = {};
    bool registered_ = false;
};

AudioOutputWin::AudioOutputWin(const NeedMoreDataCB& need_more_data_cb)
    : AudioOutput(need_more_data_cb),
      audio_samples_event_(win::createAutoResetEvent()),
      stop_event_(win::createAutoResetEvent()),
      restart_event_(win::createAutoResetEvent())
{
    LOG(INFO) << "Ctor";
    // Without valid events nothing could wake the render thread, so init() is not even tried.
    if (audio_samples_event_.isValid() && stop_event_.isValid() && restart_event_.isValid())
        initialized_ = init();
}

AudioOutputWin::~AudioOutputWin()
{
    LOG(INFO) << "Dtor";
    stop();
    // A thread that ended on its own after an error is joined here.
    stopThread();
    releaseAudio();
}

// Everything is built in locals and moved to the members only at the end, so a failure on the way
// leaves the members untouched. Runs on the constructing thread and again on the render thread
// during a restart.
bool AudioOutputWin::init()
{
    std::shared_ptr<win::AudioRenderDevice> device = createDevice(&loop_);
    if (!device)
        return false;

    std::shared_ptr<win::AudioRenderStream> audio_client = createClient(device.get());
    if (!audio_client)
        return false;

    const win::WaveFormatExtensible format = streamFormat();
    if (!isFormatSupported(audio_client.get(), win::ShareMode::SHARED, format))
        return false;

    uint32_t endpoint_buffer_size_frames = 0;
    if (!sharedModeInitialize(audio_client.get(), format, audio_samples_event_.get(),
                              &endpoint_buffer_size_frames))
        return false;

    std::shared_ptr<win::AudioRenderClient> render_client = createRenderClient(audio_client.get());
    if (!render_client)
        return false;

    std::shared_ptr<win::AudioSessionControl> audio_session_control =
        createAudioSessionControl(audio_client.get());
    if (!audio_session_control)
        return false;

    win::AudioSessionState state = win::AudioSessionState::INACTIVE;
    if (win::renderFailed(audio_session_control->getState(&state)))
        return false;
    LOG(INFO) << "Audio session state: " << sessionStateToString(state);

    if (win::renderFailed(audio_session_control->registerAudioSessionNotification(this)))
    {
        LOG(ERROR) << "IAudioSessionControl::RegisterAudioSessionNotification failed";
        return false;
    }

    std::lock_guard<std::recursive_mutex> guard(audio_lock_);
    audio_client_ = std::move(audio_client);
    render_client_ = std::move(render_client);
    audio_session_control_ = std::move(audio_session_control);
    endpoint_buffer_size_frames_ = endpoint_buffer_size_frames;
    return true;
}

bool AudioOutputWin::start()
{
    if (!initialized_)
        return false;

    std::shared_ptr<win::AudioRenderStream> audio_client;
    std::shared_ptr<win::AudioRenderClient> render_client;
    {
        // The copies keep both objects alive for this call even if releaseAudio() clears the
        // members meanwhile.
        std::lock_guard<std::recursive_mutex> guard(audio_lock_);
        audio_client = audio_client_;
        render_client = render_client_;
    }
    if (!audio_client || !render_client)
        return false;

    if (!fillRenderEndpointBufferWithSilence(audio_client.get(), render_client.get()))
        LOG(WARNING) << "Failed to prepare output endpoint with silence";

    // During a restart this runs on the render thread, which already exists and is kept.
    if (!render_thread_)
    {
        render_thread_ = std::make_unique<SimpleThread>();
        render_thread_->start([this] { threadRun(); });
        if (!render_thread_->isRunning())
        {
            stopThread();
            LOG(ERROR) << "Failed to start audio thread";
            return false;
        }
    }

    const win::AudioRenderResult result = audio_client->start();
    if (win::renderFailed(result))
    {
        stopThread();
        LOG(ERROR) << "IAudioClient::Start failed: " << win::renderErrorText(result);
        return false;
    }

    playing_ = true;
    return true;
}

// While nothing plays, this drops the stream and clears |initialized_|, so a later start() returns
// false. While playing, it halts the stream, joins the thread unless that is the caller, then
// resets the stream and releases it.
bool AudioOutputWin::stop()
{
    if (!initialized_)
        return true;

    if (!playing_)
    {
        releaseAudio();
        initialized_ = false;
        return true;
    }

    stopAudioClient();

    // Inside a restart the render thread stops the stream itself and goes on running.
    if (!onRenderThread())
        stopThread();

    {
        std::lock_guard<std::recursive_mutex> guard(audio_lock_);
        if (audio_client_)
        {
            // A render stream can only be reset once it is stopped, hence stopAudioClient() above.
            const win::AudioRenderResult result = audio_client_->reset();
            if (win::renderFailed(result))
                LOG(ERROR) << "IAudioClient::Reset failed: " << win::renderErrorText(result);
        }
    }

    // Playing and initialized stay set: a restart starts again from here.
    releaseAudio();
    return true;
}

void AudioOutputWin::stopAudioClient()
{
    std::lock_guard<std::recursive_mutex> guard(audio_lock_);
    if (!audio_client_)
        return;
    const win::AudioRenderResult result = audio_client_->stop();
    if (win::renderFailed(result))
        LOG(ERROR) << "IAudioClient::Stop failed: " << win::renderErrorText(result);
}

void AudioOutputWin::stopThread()
{
    if (!render_thread_)
        return;
    // The thread may be asleep in waitForEvents(), so it has to be woken before the join below.
    if (render_thread_->isRunning())
        win::setEvent(stop_event_.get());
    render_thread_->stop();
    render_thread_.reset();
    // A signal that no thread consumed would stay set in an auto-reset event and end or restart
    // the next thread at once.
    win::resetEvent(stop_event_.get());
    win::resetEvent(restart_event_.get());
}

void AudioOutputWin::releaseAudio()
{
    std::lock_guard<std::recursive_mutex> guard(audio_lock_);
    // The session control first: it unregisters this object from the session's notices.
    audio_session_control_.reset();
    render_client_.reset();
    audio_client_.reset();
}

bool AudioOutputWin::onRenderThread() const
{
    // |render_thread_id_| holds the empty id while no render thread runs, and that equals no
    // running thread's id.
    return render_thread_id_.load() == std::this_thread::get_id();
}

void AudioOutputWin::threadRun()
{
    render_thread_id_ = std::this_thread::get_id();

    ScopedMMCSSRegistration mmcss_registration;
    win::ScopedComInitializer com_initializer(win::ScopedComInitializer::Apartment::MULTI_THREADED);

    // The order fixes the case numbers below: 0 stop, 1 restart, 2 samples wanted.
    const win::HANDLE wait_array[] = {stop_event_.get(), restart_event_.get(),
                                      audio_samples_event_.get()};
    bool streaming = true;
    bool error = false;

    while (streaming && !error)
    {
        switch (loop_.waitForEvents(wait_array))
        {
            case 0:
                streaming = false;
                break;

            case 1:
                if (initialized_ && playing_)
                {
                    // stop(), init() and start() lock |audio_lock_| again on this thread, which
                    // works because the mutex is recursive.
                    std::lock_guard<std::recursive_mutex> guard(audio_lock_);
                    // Here stop() keeps the thread, init() fetches a new stream and start() reuses
                    // the thread; the first failure skips the rest and ends the loop.
                    const bool restarted = stop() && init() && start();
                    // Cleared whatever the result, so that the next device change is heard.
                    restart_pending_ = false;
                    if (!restarted)
                        error = true;
                }
                else
                {
                    restart_pending_ = false;
                }
                break;

            case 2:
                if (!handleDataRequest())
                    error = true;
                break;

            default:
                error = true;
                break;
        }
    }

    if (error)
    {
        LOG(ERROR) << "WASAPI streaming failed";
        // The thread ends itself here; stopThread() joins it later, from stop() or the destructor.
        stopAudioClient();
        setEnded();
    }

    // Ids can be reused after a thread ends, so a stale one could make another thread pass for the
    // render thread.
    render_thread_id_ = std::thread::id();
}

bool AudioOutputWin::handleDataRequest()
{
    uint32_t num_queued_frames = 0;
    win::AudioRenderResult result = audio_client_->getCurrentPadding(&num_queued_frames);
    if (result == win::kRenderDeviceInvalidated)
    {
        // The session's disconnect notice brings the restart.
        return true;
    }
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioClient::GetCurrentPadding failed: " << win::renderErrorText(result);
        return false;
    }

    // The free part of the buffer: with 1920 frames in all and 480 still queued, 1440 are
    // requested.
    const uint32_t num_requested_frames = endpoint_buffer_size_frames_ - num_queued_frames;
    if (num_requested_frames == 0)
        return true;

    uint8_t* audio_data = nullptr;
    result = render_client_->getBuffer(num_requested_frames, &audio_data);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioRenderClient::GetBuffer failed: " << win::renderErrorText(result);
        return false;
    }

    const size_t buffer_bytes = static_cast<size_t>(num_requested_frames) * kBlockAlign;
    // Only whole portions go to the callback: 1000 requested frames make 2 portions, and the last
    // 40 frames, 160 bytes, become silence. Below 480 frames there is no callback at all.
    const uint32_t portions = num_requested_frames / kFramesPerPortion;
    // Bytes from here to the end of the buffer hold no samples of the callback.
    size_t filled = 0;
    for (uint32_t i = 0; i < portions; ++i)
    {
        uint8_t* portion = audio_data + static_cast<size_t>(i) * kBytesPerPortion;
        // The cap keeps a callback result above the portion size from underflowing the memset()
        // length below.
        const size_t written = std::min(onDataRequest(portion, kBytesPerPortion), kBytesPerPortion);
        if (written == 0)
        {
            // Nothing queued: the whole buffer plays silence.
            filled = 0;
            break;
        }
        // The rest of a short portion is silence, never what the buffer held before.
        std::memset(portion + written, 0, kBytesPerPortion - written);
        filled = (static_cast<size_t>(i) + 1) * kBytesPerPortion;
    }
    std::memset(audio_data + filled, 0, buffer_bytes - filled);

    result = render_client_->releaseBuffer(num_requested_frames, 0);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioRenderClient::ReleaseBuffer failed: " << win::renderErrorText(result);
        return false;
    }
    return true;
}

uint32_t AudioOutputWin::addRef()
{
    return ++ref_count_;
}

// Reaching 0 deletes nothing: the count does not own the object.
uint32_t AudioOutputWin::release()
{
    return --ref_count_;
}

// Only a removed device or a changed format leads to a restart; other reasons are ignored. The
// work is left to the render thread, so this call just sets an event.
void AudioOutputWin::onSessionDisconnected(win::AudioSessionDisconnectReason reason)
{
    if (reason != win::AudioSessionDisconnectReason::DEVICE_REMOVAL &&
        reason != win::AudioSessionDisconnectReason::FORMAT_CHANGED)
        return;

    bool expected = false;
    // Only the notice that turns the flag from false to true sets the event, so several before the
    // restart finishes bring one restart.
    if (restart_pending_.compare_exchange_strong(expected, true))
        win::setEvent(restart_event_.get());
}

} // namespace base
