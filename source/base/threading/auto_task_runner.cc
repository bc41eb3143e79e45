/*
 * Hands tasks and thread queries straight to the wrapped runner and returns its answers unchanged;
 * the stop task goes the same way, as an ordinary task.
 */
#include "base/threading/auto_task_runner.h"

namespace base {

AutoTaskRunner::AutoTaskRunner(std::shared_ptr<TaskRunner> task_runner,
                               std::function<void()> stop_task)
    : stop_task_(std::move(stop_task)), task_runner_(std::move(task_runner))
{}

AutoTaskRunner::~AutoTaskRunner()
{
    // Posted even when postQuit has already done so, so the stop task must bear running twice.
    task_runner_->postTask(stop_task_);
}

bool AutoTaskRunner::belongsToCurrentThread() const
{
    return task_runner_->belongsToCurrentThread();
}

bool AutoTaskRunner::postTask(std::function<void()> task)
{
    return task_runner_->postTask(std::move(task));
}

bool AutoTaskRunner::postDelayedTask(std::function<void()> task,
                                     const std::chrono::milliseconds& delay)
{
    return task_runner_->postDelayedTask(std::move(task), delay);
}

bool AutoTaskRunner::postNonNestableTask(std::function<void()> task)
{
    return task_runner_->postNonNestableTask(std::move(task));
}

bool AutoTaskRunner::postNonNestableDelayedTask(std::function<void()> task,
                                                const std::chrono::milliseconds& delay)
{
    return task_runner_->postNonNestableDelayedTask(std::move(task), delay);
}

bool AutoTaskRunner::postQuit()
{
    // Passes a copy and keeps the member, since the destructor posts it again; moved from here, it
    // could be empty by then.
    return task_runner_->postTask(stop_task_);
}

} // namespace base
