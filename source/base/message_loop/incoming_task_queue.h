#ifndef BASE_MESSAGE_LOOP_INCOMING_TASK_QUEUE_H
#define BASE_MESSAGE_LOOP_INCOMING_TASK_QUEUE_H

#include "base/message_loop/pending_task.h"
#include "base/threading/incoming_queue.h"

#include <chrono>
#include <functional>

namespace base {

class MessagePump;

// Where the tasks posted to a MessageLoop wait until the loop's thread takes them in; the post
// that finds it empty wakes the loop's pump. A member of the loop, reached from other threads
// only through the loop's task runner, which keeps the loop alive for the whole post.
class IncomingTaskQueue final
{
public:
    // |pump| is the loop's and outlives this queue.
    explicit IncomingTaskQueue(MessagePump* pump);

    // Any thread. A delay of zero or less means "no delay".
    void add(std::function<void()>&& task, const std::chrono::milliseconds& delay, bool nestable);

    // The loop's thread: moves everything posted into |work| when |work| is empty.
    void takeAllInto(TaskQueue* work) { queue_.takeAllInto(work); }

    IncomingTaskQueue(const IncomingTaskQueue&) = delete;
    IncomingTaskQueue& operator=(const IncomingTaskQueue&) = delete;

private:
    MessagePump* const pump_;
    IncomingQueue<PendingTask> queue_;
};

} // namespace base

#endif // BASE_MESSAGE_LOOP_INCOMING_TASK_QUEUE_H
