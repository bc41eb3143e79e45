#ifndef BASE_MESSAGE_LOOP_MESSAGE_LOOP_H
#define BASE_MESSAGE_LOOP_MESSAGE_LOOP_H

#include "base/message_loop/incoming_task_queue.h"
#include "base/message_loop/message_pump.h"
#include "base/message_loop/pending_task.h"
#include "base/threading/thread_checker.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

class MessageLoopTaskRunner;
class MessagePumpForAsio;
class MessagePumpForWin;
class TaskRunner;

// The task loop of one thread: closures posted from any thread through its TaskRunner run on
// the loop's thread one after another, in posting order, beside delayed and non-nestable work.
// A loop is created, run and destroyed on one thread; its runner may outlive it.
class MessageLoop final : public MessagePump::Delegate
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum Type : uint8_t
    {
        TYPE_DEFAULT = 0, // waits on a condition variable
        TYPE_ASIO = 1,    // drives an io_context that also runs the thread's I/O
        TYPE_WIN = 2      // drives the thread's window-message queue
    };

    // Must run on the thread that will run the loop; makes it that thread's current loop.
    explicit MessageLoop(Type type = TYPE_DEFAULT);
    // On the loop's thread. Destroys the tasks still queued (which may post more; those are
    // destroyed too, within a bounded number of passes), then detaches the task runner so that
    // later posts are dropped.
    ~MessageLoop() final;

    // The loop of the calling thread, or null.
    static MessageLoop* current();

    Type type() const { return type_; }

    std::shared_ptr<TaskRunner> taskRunner() const;

    // Runs until the pump is told to quit; may be called again from inside a task.
    void run();

    // A closure that, run on the loop's thread, ends the current run after the task running it.
    std::function<void()> quitClosure();

    // A closure that, run on the loop's thread, ends every run at its first idle moment.
    std::function<void()> quitWhenIdleClosure();

    // Posts an immediate nestable task; answers false when nothing was queued.
    bool postTask(std::function<void()> task);

    // The pump of a TYPE_ASIO loop; on a loop of another type it fails a check.
    MessagePumpForAsio* pumpAsio() const;
    // The pump of a TYPE_WIN loop; the same rule.
    MessagePumpForWin* pumpWin() const;

private:
    // MessagePump::Delegate; called by the pump only, on the loop's thread.
    bool doWork() final;
    bool doDelayedWork(TimePoint* next_delayed_work_time) final;
    bool doIdleWork() final;

    void reloadWorkQueue();
    void runTask(PendingTask& pending_task);
    bool deferOrRunPendingTask(PendingTask&& pending_task);
    void addToDelayedWorkQueue(PendingTask&& pending_task);
    bool deletePendingTasks();

    const Type type_;
    TimePoint recent_time_;
    DelayedTaskQueue delayed_work_queue_;
    TaskQueue work_queue_;
    TaskQueue deferred_non_nestable_work_queue_;
    bool nestable_tasks_allowed_ = true;
    std::shared_ptr<MessagePump> pump_;
    // The single entry of every post, reached by the task runner.
    IncomingTaskQueue incoming_queue_;
    int32_t next_sequence_num_ = 0;
    bool quit_when_idle_received_ = false;
    std::shared_ptr<MessageLoopTaskRunner> proxy_;
    [[no_unique_address]] ThreadChecker thread_checker_;

    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;
};

} // namespace base

#endif // BASE_MESSAGE_LOOP_MESSAGE_LOOP_H
