#include "base/threading/thread_checker.h"

#if !defined(NDEBUG)

namespace base {

ThreadChecker::ThreadChecker() : thread_id_(std::this_thread::get_id()) {}

bool ThreadChecker::calledOnValidThread() const
{
    const std::thread::id current = std::this_thread::get_id();
    std::thread::id bound = thread_id_.load(std::memory_order_relaxed);
    // Only a detached checker holds the empty id; the first caller takes it over.
    if (bound == std::thread::id() &&
        thread_id_.compare_exchange_strong(bound, current, std::memory_order_relaxed))
        return true;
    return bound == current;
}

void ThreadChecker::detachFromThread()
{
    thread_id_.store(std::thread::id(), std::memory_order_relaxed);
}

} // namespace base

#endif // !defined(NDEBUG)
