/*
 * Moves messages from sending threads to the channel's thread. send() queues a message within the
 * byte limit and, if the queue was empty, posts scheduleWrite(), which notifies the channel;
 * reloadWriteQueue() then takes the whole batch. send() itself never reads channel_: only the
 * tasks it posts do, on the runner's thread.
 */
#include "base/net/network_channel_proxy.h"

#include "base/logging.h"
#include "base/task_runner.h"

namespace base {

NetworkChannelProxy::NetworkChannelProxy(std::shared_ptr<TaskRunner> task_runner,
                                         ChannelProxyDelegate* channel, size_t max_queued_bytes)
    : task_runner_(std::move(task_runner)), channel_(channel), max_queued_bytes_(max_queued_bytes)
{}

NetworkChannelProxy::~NetworkChannelProxy() = default;

void NetworkChannelProxy::send(ByteArray&& buffer)
{
    // Read before the call below, whose arguments may be evaluated in any order, so the move could
    // empty the buffer first.
    const size_t size = buffer.size();
    switch (incoming_queue_.emplaceWithin(max_queued_bytes_, size,
                                          NetworkWriteTask{1, std::move(buffer)}))
    {
        case IncomingQueue<NetworkWriteTask>::Added::FIRST:
            // Only the send that finds the queue empty posts; later ones ride on that task.
            task_runner_->postTask([self = shared_from_this()]() { self->scheduleWrite(); });
            break;
        case IncomingQueue<NetworkWriteTask>::Added::MORE:
            break;
        case IncomingQueue<NetworkWriteTask>::Added::REFUSED:
            // exchange() lets one refused send post the report; while the flag stays set, later
            // refusals just drop their message.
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
    // Tested when the task runs, since the channel may have gone after the post.
    if (channel_)
        channel_->onSendsPending();
}

bool NetworkChannelProxy::reloadWriteQueue(NetworkWriteQueue* work_queue, size_t* moved_bytes)
{
    DCHECK(task_runner_->belongsToCurrentThread());
    // Sends left behind by a false return get no new task, because the queue is not empty; the
    // caller must ask again.
    return incoming_queue_.takeAllInto(work_queue, moved_bytes);
}

} // namespace base
