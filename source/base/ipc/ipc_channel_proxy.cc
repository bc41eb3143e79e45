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
    bool schedule_write = false;
    bool report_full = false;
    {
        std::scoped_lock lock(incoming_queue_lock_);
        if (incoming_bytes_ + buffer.size() > IpcChannel::kMaxQueuedBytes)
        {
            report_full = !incoming_queue_full_;
            incoming_queue_full_ = true;
        }
        else
        {
            schedule_write = incoming_queue_.empty();
            incoming_bytes_ += buffer.size();
            incoming_queue_.emplace(std::move(buffer));
        }
    }

    if (report_full)
    {
        task_runner_->postTask([self = shared_from_this()]() {
            if (self->channel_)
                self->channel_->onWriteQueueFull();
        });
    }
    // Only the send that finds the queue empty posts; later ones ride on that task.
    if (schedule_write)
        task_runner_->postTask([self = shared_from_this()]() { self->scheduleWrite(); });
}

void IpcChannelProxy::scheduleWrite()
{
    if (!channel_)
        return;
    if (channel_->reloadWriteQueue())
        channel_->startWrite();
}

bool IpcChannelProxy::reloadWriteQueue(WriteQueue* work_queue, size_t* moved_bytes)
{
    // A non-empty work queue means the writer runs and will come back for the pending entries.
    if (!work_queue->empty())
        return false;

    std::scoped_lock lock(incoming_queue_lock_);
    if (incoming_queue_.empty())
        return false;
    incoming_queue_.swap(*work_queue);
    *moved_bytes = incoming_bytes_;
    incoming_bytes_ = 0;
    return true;
}

} // namespace base
