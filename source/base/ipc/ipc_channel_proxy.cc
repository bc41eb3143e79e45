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
    // Only the send that finds the queue empty posts; later ones ride on that task.
    if (incoming_queue_.emplace(std::move(buffer)))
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
    return incoming_queue_.takeAllInto(work_queue);
}

} // namespace base
