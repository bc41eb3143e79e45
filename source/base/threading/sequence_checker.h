#ifndef BASE_THREADING_SEQUENCE_CHECKER_H
#define BASE_THREADING_SEQUENCE_CHECKER_H

#include "base/logging.h"

#if !defined(NDEBUG)
#include <atomic>
#include <thread>
#endif

namespace base {

// Checks, in debug builds, that an object used "by one thread at a time" is never used by two
// threads at once. Unlike ThreadChecker it binds to no thread: any thread may use the object, one
// after the other (whoever hands it over orders the hand-over), but a call that begins while
// another thread is inside one fails the check. Calls nest on one thread. A class declares one as
//     [[no_unique_address]] SequenceChecker sequence_checker_;
// and opens each method that touches its state with
// DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_), which holds the object until the method
// returns. In release builds the checker is empty and the check compiles to nothing.
#if defined(NDEBUG)

class SequenceChecker
{
public:
    struct Scope
    {};
    Scope enter(const char* /* file */, int /* line */) const { return {}; }
};

#else

class SequenceChecker
{
public:
    // Releases the object when the call that entered it returns.
    class [[nodiscard]] Scope
    {
    public:
        explicit Scope(const SequenceChecker* checker) : checker_(checker) {}
        ~Scope();

        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const SequenceChecker* checker_;
    };

    SequenceChecker() = default;

    // Marks the calling thread as the one inside the object, or fails the check (naming the
    // caller's |file| and |line|) when another thread is.
    Scope enter(const char* file, int line) const;

private:
    // The thread inside the object; the empty id when none is.
    mutable std::atomic<std::thread::id> owner_;
    // Nested calls of the owner; only the owner touches it.
    mutable int depth_ = 0;
};

#endif // defined(NDEBUG)

} // namespace base

#define BASE_SEQUENCE_SCOPE_NAME_INNER(line) sequence_scope_##line
#define BASE_SEQUENCE_SCOPE_NAME(line) BASE_SEQUENCE_SCOPE_NAME_INNER(line)
#define DCHECK_CALLED_ON_VALID_SEQUENCE(checker)                      \
    [[maybe_unused]] const auto& BASE_SEQUENCE_SCOPE_NAME(__LINE__) = \
        (checker).enter(__FILE__, __LINE__)

#endif // BASE_THREADING_SEQUENCE_CHECKER_H
