#include "base/ipc/ipc_channel_proxy.h"

#include "base/logging.h"
#include "base/task_runner.h"

namespace base {

IpcChannelProxy::IpcChannelProxy(std::shared_ptr<TaskRunner> task_runner,
                                 ChannelProxyDelegate* channel, size_t max_queued_bytes)
    : task_runner_(std::move(task_runner)), channel_(channel), max_queued_bytes_(max_queued_bytes)
{
    DCHECK(task_runner_);
}

IpcChannelProxy::~IpcChannelProxy() = default;

void IpcChannelProxy::send(ByteArray&& buffer)
{
    switch (incoming_queue_.emplaceWithin(max_queued_bytes_, buffer.size(), std::move(buffer)))
    {
        case IncomingQueue<ByteArray>::Added::FIRST:
            // Only the send that finds the queue empty posts; later ones ride on that task.
            task_runner_->postTask([self = shared_from_this()]() { self->scheduleWrite(); });
            break;
        case IncomingQueue<ByteArray>::Added::MORE:
            break;
        case IncomingQueue<ByteArray>::Added::REFUSED:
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

void IpcChannelProxy::scheduleWrite()
{
    // |channel_| is cleared by the channel's destructor on this thread, without a lock.
    DCHECK(task_runner_->belongsToCurrentThread());
    if (channel_)
        channel_->onSendsPending();
}

bool IpcChannelProxy::reloadWriteQueue(WriteQueue* work_queue, size_t* moved_bytes)
{
    DCHECK(task_runner_->belongsToCurrentThread());
    // A non-empty work queue means the writer runs and will come back for the pending entries.
    return incoming_queue_.takeAllInto(work_queue, moved_bytes);
}

} // namespace base
