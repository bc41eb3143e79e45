#include "base/net/network_channel_proxy.h"

#include "base/logging.h"
#include "base/task_runner.h"

namespace base {

NetworkChannelProxy::NetworkChannelProxy(std::shared_ptr<TaskRunner> task_runner,
                                         NetworkChannel* channel)
    : task_runner_(std::move(task_runner)), channel_(channel)
{}

NetworkChannelProxy::~NetworkChannelProxy() = default;

void NetworkChannelProxy::send(ByteArray&& buffer)
{
    const size_t size = buffer.size();
    switch (incoming_queue_.emplaceWithin(NetworkChannel::kMaxQueuedBytes, size,
                                          NetworkChannel::WriteTask{1, std::move(buffer)}))
    {
        case IncomingQueue<NetworkChannel::WriteTask>::Added::FIRST:
            // Only the send that finds the queue empty posts; later ones ride on that task.
            task_runner_->postTask([self = shared_from_this()]() { self->scheduleWrite(); });
            break;
        case IncomingQueue<NetworkChannel::WriteTask>::Added::MORE:
            break;
        case IncomingQueue<NetworkChannel::WriteTask>::Added::REFUSED:
            if (!incoming_queue_full_.exchange(true))
            {
                task_runner_->postTask([self = shared_from_this()]() {
                    if (self->channel_)
                        self->channel_->onWriteQueueFull();
                });
            }
            break;
    }
}

void NetworkChannelProxy::scheduleWrite()
{
    // |channel_| is cleared by the channel's destructor on this thread, without a lock.
    DCHECK(task_runner_->belongsToCurrentThread());
    if (!channel_)
        return;

    if (channel_->reloadWriteQueue() &&
        channel_->write_state_ == NetworkChannel::WriteState::WAITING)
        channel_->wakeWriter();
}

bool NetworkChannelProxy::reloadWriteQueue(NetworkChannel::WriteQueue* work_queue,
                                           size_t* moved_bytes)
{
    DCHECK(task_runner_->belongsToCurrentThread());
    return incoming_queue_.takeAllInto(work_queue, moved_bytes);
}

} // namespace base
