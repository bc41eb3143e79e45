#include "base/net/network_channel_proxy.h"

#include "base/task_runner.h"

namespace base {

NetworkChannelProxy::NetworkChannelProxy(std::shared_ptr<TaskRunner> task_runner,
                                         NetworkChannel* channel)
    : task_runner_(std::move(task_runner)), channel_(channel)
{}

NetworkChannelProxy::~NetworkChannelProxy() = default;

void NetworkChannelProxy::send(ByteArray&& buffer)
{
    // Only the send that finds the queue empty posts; later ones ride on that task.
    if (incoming_queue_.emplace(NetworkChannel::WriteTask{1, std::move(buffer)}))
        task_runner_->postTask([self = shared_from_this()]() { self->scheduleWrite(); });
}

void NetworkChannelProxy::scheduleWrite()
{
    if (!channel_)
        return;

    if (reloadWriteQueue(&channel_->write_queue_) &&
        channel_->write_state_ == NetworkChannel::WriteState::WAITING)
        channel_->wakeWriter();
}

bool NetworkChannelProxy::reloadWriteQueue(NetworkChannel::WriteQueue* work_queue)
{
    return incoming_queue_.takeAllInto(work_queue);
}

} // namespace base
