#ifndef BASE_THREADING_SCOPED_TASK_RUNNER_H
#define BASE_THREADING_SCOPED_TASK_RUNNER_H

#include "base/memory/local_shared_ptr.h"

#include <functional>
#include <memory>

namespace base {

class TaskRunner;

// Posts tasks through a runner, and runs each only while this object still exists: destroying
// it detaches the tasks already posted, which then do nothing. The object and the runner belong
// to one thread (the posted closures share a thread-confined reference); use it on that thread
// (postTask checks it), and destroy it there or after that thread's loop has ended.
class ScopedTaskRunner
{
public:
    explicit ScopedTaskRunner(std::shared_ptr<TaskRunner> task_runner);
    ~ScopedTaskRunner();

    // Answers false when the runner's loop is gone (the task is then dropped).
    bool postTask(std::function<void()> task);

private:
    class Impl;
    local_shared_ptr<Impl> impl_;

    ScopedTaskRunner(const ScopedTaskRunner&) = delete;
    ScopedTaskRunner& operator=(const ScopedTaskRunner&) = delete;
};

} // namespace base

#endif // BASE_THREADING_SCOPED_TASK_RUNNER_H
