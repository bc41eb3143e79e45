#ifndef BASE_MESSAGE_LOOP_MESSAGE_LOOP_TASK_RUNNER_H
#define BASE_MESSAGE_LOOP_MESSAGE_LOOP_TASK_RUNNER_H

#include "base/task_runner.h"

#include <cstdint>
#include <functional>
#include <shared_mutex>

namespace base {

class IncomingTaskQueue;

// The task runner of one MessageLoop. Made by the loop, shared by everyone who posts to it, and
// outliving the loop: once the loop is gone every post is dropped (the closure is destroyed on
// the posting thread) and answers false.
class MessageLoopTaskRunner final : public TaskRunner
{
public:
    // Binds the calling thread as the loop's thread. Made only by MessageLoop, with the loop's
    // incoming queue and the closure that quits the loop.
    MessageLoopTaskRunner(IncomingTaskQueue* incoming_queue, std::function<void()> quit_closure);
    ~MessageLoopTaskRunner() final = default;

    bool belongsToCurrentThread() const final;
    bool postTask(std::function<void()> task) final;
    bool postDelayedTask(std::function<void()> task, const std::chrono::milliseconds& delay) final;
    bool postNonNestableTask(std::function<void()> task) final;
    bool postNonNestableDelayedTask(std::function<void()> task,
                                    const std::chrono::milliseconds& delay) final;
    bool postQuit() final;

private:
    friend class MessageLoop;

    bool post(std::function<void()>&& task, const std::chrono::milliseconds& delay, bool nestable);
    // Called by the loop's destructor; later posts find no loop.
    void willDestroyCurrentMessageLoop();

    // The loop's incoming queue; null once the loop is gone.
    IncomingTaskQueue* incoming_queue_;
    mutable std::shared_mutex loop_lock_;
    const uint32_t thread_id_;
    // Posted by postQuit(), so it runs only on the loop's thread while the loop lives.
    const std::function<void()> quit_closure_;

    MessageLoopTaskRunner(const MessageLoopTaskRunner&) = delete;
    MessageLoopTaskRunner& operator=(const MessageLoopTaskRunner&) = delete;
};

} // namespace base

#endif // BASE_MESSAGE_LOOP_MESSAGE_LOOP_TASK_RUNNER_H
