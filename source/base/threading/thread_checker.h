#ifndef BASE_THREADING_THREAD_CHECKER_H
#define BASE_THREADING_THREAD_CHECKER_H

#include "base/logging.h"

#if !defined(NDEBUG)
#include <atomic>
#include <thread>
#endif

namespace base {

// Checks, in debug builds, that an object is used only on the thread it belongs to. A class
// declares one as
//     [[no_unique_address]] ThreadChecker thread_checker_;
// and opens each of its thread-bound methods with DCHECK_CALLED_ON_VALID_THREAD(thread_checker_).
// In release builds the checker is empty and the check compiles to nothing.
#if defined(NDEBUG)

class ThreadChecker
{
public:
    bool calledOnValidThread() const { return true; }
    void detachFromThread() {}
};

#else

class ThreadChecker
{
public:
    // Bound to the constructing thread.
    ThreadChecker();

    // True on the bound thread. A detached checker binds itself to the calling thread first.
    bool calledOnValidThread() const;

    // The next check binds the checker to whichever thread makes it: for objects that are made
    // on one thread and used on another from their first call on.
    void detachFromThread();

private:
    mutable std::atomic<std::thread::id> thread_id_;
};

#endif // defined(NDEBUG)

} // namespace base

#define DCHECK_CALLED_ON_VALID_THREAD(checker) \
    DCHECK((checker).calledOnValidThread()) << "Called on the wrong thread. "

#endif // BASE_THREADING_THREAD_CHECKER_H
