#ifndef BASE_THREADING_INCOMING_QUEUE_H
#define BASE_THREADING_INCOMING_QUEUE_H

#include <cstddef>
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

    enum class Added
    {
        FIRST,  // the queue was empty: the caller wakes the consumer
        MORE,   // the queue already held something
        REFUSED // the entry would take the queue's weight past the limit; it was not added
    };

    // Any thread. Appends an entry of |weight| (its bytes, say) unless the weight queued would
    // then pass |limit|.
    template <class... Args>
    Added emplaceWithin(size_t limit, size_t weight, Args&&... args)
    {
        std::lock_guard lock(lock_);
        if (weight > limit || weight_ > limit - weight)
            return Added::REFUSED;
        const bool was_empty = queue_.empty();
        queue_.emplace(std::forward<Args>(args)...);
        weight_ += weight;
        return was_empty ? Added::FIRST : Added::MORE;
    }

    // Any thread: the weight of the entries added through emplaceWithin and not yet taken.
    size_t weight()
    {
        std::lock_guard lock(lock_);
        return weight_;
    }

    // The consumer's thread. When |work| is empty, swaps everything queued into it and answers
    // whether anything came, and the weight that came with it in |weight|; a non-empty |work| is
    // left alone (its owner comes back when it has drained it).
    bool takeAllInto(Queue* work, size_t* weight = nullptr)
    {
        if (!work->empty())
            return false;
        std::lock_guard lock(lock_);
        if (queue_.empty())
            return false;
        queue_.swap(*work);
        if (weight)
            *weight = weight_;
        weight_ = 0;
        return true;
    }

private:
    std::mutex lock_;
    Queue queue_;
    // The weight of the entries added through emplaceWithin.
    size_t weight_ = 0;

    IncomingQueue(const IncomingQueue&) = delete;
    IncomingQueue& operator=(const IncomingQueue&) = delete;
};

} // namespace base

#endif // BASE_THREADING_INCOMING_QUEUE_H
