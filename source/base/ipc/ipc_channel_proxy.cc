#include "base/ipc/ipc_channel_proxy.h"

#include "base/ipc/ipc_channel.h"
#include "base/logging.h"
#include "base/task_runner.h"

namespace base {

IpcChannelProxy::IpcChannelProxy(std::shared_ptr<TaskRunner> task_runner, IpcChannel* channel)
    : task_runner_(std::move(task_runner)), channel_(channel)
{
    DCHECK(task_runner_);
}

IpcChannelProxy::~IpcChannelProxy() = default;

void IpcChannelProxy::send(ByteArray&& buffer)
{
    bool schedule_write;
    {
        std::scoped_lock lock(incoming_queue_lock_);
        schedule_write = incoming_queue_.empty();
        incoming_queue_.emplace(std::move(buffer));
    }

    // Only the send that finds the queue empty posts; later ones ride on that task.
    if (schedule_write)
        task_runner_->postTask([self = shared_from_this()]() { self->scheduleWrite(); });
}

void IpcChannelProxy::scheduleWrite()
{
    if (!channel_)
        return;
    if (reloadWriteQueue(&channel_->write_queue_))
        channel_->startWrite();
}

bool IpcChannelProxy::reloadWriteQueue(WriteQueue* work_queue)
{
    // A non-empty work queue means the writer runs and will come back for the pending entries.
    if (!work_queue->empty())
        return false;

    std::scoped_lock lock(incoming_queue_lock_);
    if (incoming_queue_.empty())
        return false;
    incoming_queue_.swap(*work_queue);
    return true;
}

} // namespace base
