#ifndef BASE_THREADING_AUTO_TASK_RUNNER_H
#define BASE_THREADING_AUTO_TASK_RUNNER_H

#include "base/task_runner.h"

namespace base {

// Forwards to another runner and posts a stop task there when the last reference to it goes
// away, so that a thread can end itself once nobody posts to it any more. postQuit posts the
// stop task too instead of quitting the wrapped loop directly.
// Any thread, as the runner it wraps: it holds no state of its own to guard, so no thread check.
class AutoTaskRunner final : public TaskRunner
{
public:
    AutoTaskRunner(std::shared_ptr<TaskRunner> task_runner, std::function<void()> stop_task);
    // Posts the stop task from the thread that drops the last reference.
    ~AutoTaskRunner() final;

    bool belongsToCurrentThread() const final;
    bool postTask(std::function<void()> task) final;
    bool postDelayedTask(std::function<void()> task, const std::chrono::milliseconds& delay) final;
    bool postNonNestableTask(std::function<void()> task) final;
    bool postNonNestableDelayedTask(std::function<void()> task,
                                    const std::chrono::milliseconds& delay) final;
    bool postQuit() final;

private:
    std::function<void()> stop_task_;
    std::shared_ptr<TaskRunner> task_runner_;

    AutoTaskRunner(const AutoTaskRunner&) = delete;
    AutoTaskRunner& operator=(const AutoTaskRunner&) = delete;
};

} // namespace base

#endif // BASE_THREADING_AUTO_TASK_RUNNER_H
