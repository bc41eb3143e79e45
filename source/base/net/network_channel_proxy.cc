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
    bool schedule_write;
    {
        std::scoped_lock lock(incoming_queue_lock_);
        schedule_write = incoming_queue_.empty();
        incoming_queue_.push_back(NetworkChannel::WriteTask{1, std::move(buffer)});
    }

    if (!schedule_write)
        return;

    task_runner_->postTask([self = shared_from_this()]() { self->scheduleWrite(); });
}

void NetworkChannelProxy::scheduleWrite()
{
    if (!channel_)
        return;

    if (reloadWriteQueue(&channel_->write_queue_) && channel_->write_state_ == 2)
        channel_->wakeWriter();
}

bool NetworkChannelProxy::reloadWriteQueue(NetworkChannel::WriteQueue* work_queue)
{
    if (!work_queue->empty())
        return false;

    std::scoped_lock lock(incoming_queue_lock_);
    if (incoming_queue_.empty())
        return false;

    incoming_queue_.swap(*work_queue);
    return true;
}

} // namespace base
