#ifndef BASE_AUDIO_WIN_AUDIO_OUTPUT_WIN_H
#define BASE_AUDIO_WIN_AUDIO_OUTPUT_WIN_H

#include "base/audio/audio_output.h"
#include "base/audio/win/audio_render_win.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

class SimpleThread;

// Plays through a shared-mode stream of the default render device (16-bit stereo PCM at
// 48000 Hz), fed in 10 ms portions by an event-driven render thread. When the device goes away
// the render thread reopens the then-default device and plays on.
//
// The constructor, start, stop and the destructor run on the owner's thread; the data callback
// runs on the render thread. The output must be destroyed on the owner's thread.
class AudioOutputWin final : public AudioOutput, public win::AudioSessionEvents
{
public:
    explicit AudioOutputWin(const NeedMoreDataCB& need_more_data_cb);
    ~AudioOutputWin() final;

    bool start() final;
    bool stop() final;

    // win::AudioSessionEvents: counted only, never frees the object.
    uint32_t addRef() final;
    uint32_t release() final;
    void onSessionDisconnected(win::AudioSessionDisconnectReason reason) final;

private:
    bool init();
    void threadRun();
    bool handleDataRequest();
    // Stops the stream when there is one; failures are logged.
    void stopAudioClient();
    // Signals the render thread to end and joins it; a thread that ended on its own is joined
    // as well.
    void stopThread();
    void releaseAudio();
    bool onRenderThread() const;

    // First: the objects below are made on it and must go before it.
    win::AudioRenderLoop loop_;

    std::atomic<bool> initialized_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> restart_pending_{false};
    std::atomic<uint32_t> ref_count_{1};

    // Guards the three audio objects while the render thread may replace them (a restart).
    std::recursive_mutex audio_lock_;
    std::shared_ptr<win::AudioRenderStream> audio_client_;
    std::shared_ptr<win::AudioRenderClient> render_client_;
    std::shared_ptr<win::AudioSessionControl> audio_session_control_;
    uint32_t endpoint_buffer_size_frames_ = 0;

    std::unique_ptr<SimpleThread> render_thread_;
    std::atomic<std::thread::id> render_thread_id_{};

    win::ScopedHandle audio_samples_event_;
    win::ScopedHandle stop_event_;
    win::ScopedHandle restart_event_;
};

} // namespace base

#endif // BASE_AUDIO_WIN_AUDIO_OUTPUT_WIN_H
