#include "base/message_loop/message_loop_task_runner.h"

#include "base/message_loop/incoming_task_queue.h"

#include <mutex>

#include <unistd.h>

namespace base {

namespace {

// Asked for every posted call to know whether it runs where it belongs; kept per thread, as a
// system call each time shows in the input path.
uint32_t currentThreadId()
{
    thread_local const uint32_t thread_id = static_cast<uint32_t>(gettid());
    return thread_id;
}

} // namespace

MessageLoopTaskRunner::MessageLoopTaskRunner(IncomingTaskQueue* incoming_queue,
                                             std::function<void()> quit_closure)
    : incoming_queue_(incoming_queue),
      thread_id_(currentThreadId()),
      quit_closure_(std::move(quit_closure))
{}

bool MessageLoopTaskRunner::belongsToCurrentThread() const
{
    return currentThreadId() == thread_id_;
}

bool MessageLoopTaskRunner::postTask(std::function<void()> task)
{
    return post(std::move(task), std::chrono::milliseconds::zero(), true);
}

bool MessageLoopTaskRunner::postDelayedTask(std::function<void()> task,
                                            const std::chrono::milliseconds& delay)
{
    return post(std::move(task), delay, true);
}

bool MessageLoopTaskRunner::postNonNestableTask(std::function<void()> task)
{
    return post(std::move(task), std::chrono::milliseconds::zero(), false);
}

bool MessageLoopTaskRunner::postNonNestableDelayedTask(std::function<void()> task,
                                                       const std::chrono::milliseconds& delay)
{
    return post(std::move(task), delay, false);
}

bool MessageLoopTaskRunner::postQuit()
{
    std::shared_lock lock(loop_lock_);
    if (!incoming_queue_)
        return false;
    incoming_queue_->add(std::function<void()>(quit_closure_), std::chrono::milliseconds::zero(),
                         true);
    return true;
}

bool MessageLoopTaskRunner::post(std::function<void()>&& task,
                                 const std::chrono::milliseconds& delay, bool nestable)
{
    {
        // Held for the whole post, so that the loop is not torn down under it.
        std::shared_lock lock(loop_lock_);
        if (incoming_queue_)
        {
            incoming_queue_->add(std::move(task), delay, nestable);
            return true;
        }
    }

    // The loop is gone: destroy the closure here, outside the lock, since what it captured may
    // post again through this runner.
    std::function<void()> dropped(std::move(task));
    return false;
}

void MessageLoopTaskRunner::willDestroyCurrentMessageLoop()
{
    std::unique_lock lock(loop_lock_);
    incoming_queue_ = nullptr;
}

} // namespace base
