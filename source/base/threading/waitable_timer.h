#ifndef BASE_THREADING_WAITABLE_TIMER_H
#define BASE_THREADING_WAITABLE_TIMER_H

#include "base/memory/local_shared_ptr.h"

#include <chrono>
#include <functional>
#include <memory>

namespace base {

class TaskRunner;

// A single-shot or repeating timer built on delayed tasks of a task runner. The timer, its
// callback and the runner belong to one thread: create, start, stop and destroy it there (start
// and stop check it), or destroy it after that thread's loop has ended.
// Safe to stop or restart the timer, or to destroy it, from inside its own callback.
class WaitableTimer
{
public:
    enum Type
    {
        SINGLE_SHOT = 0,
        REPEATED = 1
    };

    WaitableTimer(Type type, std::shared_ptr<TaskRunner> task_runner);
    ~WaitableTimer();

    // Replaces any pending run. A repeating timer starts its next period when the callback has
    // returned, so periods do not catch up after a slow callback.
    void start(const std::chrono::milliseconds& delay, std::function<void()> callback);

    // Drops the pending callback: a timeout already posted then does nothing.
    void stop();

    bool isActive() const { return static_cast<bool>(impl_); }

private:
    class Impl;
    local_shared_ptr<Impl> impl_;
    Type type_;
    std::shared_ptr<TaskRunner> task_runner_;

    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;
};

} // namespace base

#endif // BASE_THREADING_WAITABLE_TIMER_H
