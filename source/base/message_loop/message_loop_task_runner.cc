#include "base/message_loop/message_loop_task_runner.h"

#include "base/message_loop/message_loop.h"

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

MessageLoopTaskRunner::MessageLoopTaskRunner(MessageLoop* loop)
    : loop_(loop), thread_id_(currentThreadId())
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
    if (!loop_)
        return false;
    loop_->addToIncomingQueue(loop_->quitClosure(), std::chrono::milliseconds::zero(), true);
    return true;
}

bool MessageLoopTaskRunner::post(std::function<void()>&& task,
                                 const std::chrono::milliseconds& delay, bool nestable)
{
    {
        // Held for the whole post, so that the loop is not torn down under it.
        std::shared_lock lock(loop_lock_);
        if (loop_)
        {
            loop_->addToIncomingQueue(std::move(task), delay, nestable);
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
    loop_ = nullptr;
}

} // namespace base
