#ifndef BASE_THREADING_INCOMING_QUEUE_H
#define BASE_THREADING_INCOMING_QUEUE_H

#include <mutex>
#include <queue>
#include <utility>

namespace base {

// The cross-thread side of a task loop or of a channel proxy: any thread appends, one thread
// takes everything at once. The appender that finds the queue empty is told so and wakes the
// consumer; later appenders ride on that wake-up until the consumer has taken the contents. The
// lock guards only the queue and is never held while calling out.
template <class T>
class IncomingQueue
{
public:
    using Queue = std::queue<T>;

    IncomingQueue() = default;

    // Any thread. Answers true when the queue was empty before: the caller then wakes the consumer.
    template <class... Args>
    bool emplace(Args&&... args)
    {
        std::lock_guard lock(lock_);
        const bool was_empty = queue_.empty();
        queue_.emplace(std::forward<Args>(args)...);
        return was_empty;
    }

    // The consumer's thread. When |work| is empty, swaps everything queued into it and answers
    // whether anything came; a non-empty |work| is left alone (its owner comes back when it has
    // drained it).
    bool takeAllInto(Queue* work)
    {
        if (!work->empty())
            return false;
        std::lock_guard lock(lock_);
        if (queue_.empty())
            return false;
        queue_.swap(*work);
        return true;
    }

private:
    std::mutex lock_;
    Queue queue_;

    IncomingQueue(const IncomingQueue&) = delete;
    IncomingQueue& operator=(const IncomingQueue&) = delete;
};

} // namespace base

#endif // BASE_THREADING_INCOMING_QUEUE_H
