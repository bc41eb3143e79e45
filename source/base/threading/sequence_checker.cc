#include "base/threading/sequence_checker.h"

#if !defined(NDEBUG)

namespace base {

SequenceChecker::Scope SequenceChecker::enter(const char* file, int line) const
{
    const std::thread::id current = std::this_thread::get_id();
    std::thread::id free;
    // Acquire: what the previous holder did to the object happened before this call.
    if (!owner_.compare_exchange_strong(free, current, std::memory_order_acquire))
    {
        CHECK(free == current) << "Used by two threads at once: called at " << file << ":" << line
                               << " while another thread is inside a call "
                               << "on the same object. ";
    }
    ++depth_;
    return Scope(this);
}

SequenceChecker::Scope::~Scope()
{
    if (--checker_->depth_ == 0)
    {
        // Release: what this thread did is seen by the next one to enter.
        checker_->owner_.store(std::thread::id(), std::memory_order_release);
    }
}

} // namespace base

#endif // !defined(NDEBUG)
