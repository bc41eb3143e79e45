/*
 * Ties the capturer's life to the capture thread: it is made, started and released there, so its
 * timer and callback stay on one loop. Each packet is moved into the reused message, serialized
 * and sent. The destructor joins the thread before it frees what the callback uses.
 */
#include "base/audio/audio_capturer_wrapper.h"

#include "base/audio/audio_capturer_win.h"
#include "base/ipc/ipc_channel_proxy.h"
#include "base/logging.h"
#include "base/win/thread_priority.h"
#include "proto/host_agent.pb.h"

namespace base {

AudioCapturerWrapper::AudioCapturerWrapper(std::shared_ptr<IpcChannelProxy> channel)
    : channel_(std::move(channel)),
      thread_(std::make_unique<Thread>()),
      message_(std::make_unique<proto::internal::DesktopToService>())
{
    thread_->start(MessageLoop::TYPE_ASIO, this);
}

AudioCapturerWrapper::~AudioCapturerWrapper()
{
    thread_->stop();
    message_.reset();
    capturer_.reset();
    thread_.reset();
    channel_.reset();
}

void AudioCapturerWrapper::onBeforeThreadRunning()
{
    if (!win::setCurrentThreadPriority(win::ThreadPriority::HIGHEST))
        PLOG(WARNING) << "Audio capture runs at normal priority";

    capturer_ = std::make_unique<AudioCapturerWin>();
    capturer_->start([this](std::unique_ptr<proto::AudioPacket> packet) {
        message_->set_allocated_audio_packet(packet.release());

        // ByteSizeLong also caches the sizes that the serialization below writes from, so it has
        // to run first.
        ByteArray buffer(message_->ByteSizeLong());
        message_->SerializeWithCachedSizesToArray(buffer.data());
        channel_->send(std::move(buffer));
    });
}

void AudioCapturerWrapper::onAfterThreadRunning()
{
    capturer_.reset();
}

} // namespace base
