#include "base/message_loop/message_loop.h"

#include "base/logging.h"
#include "base/message_loop/message_loop_task_runner.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_win.h"

namespace base {

namespace {

// Destroying queued tasks may post new ones (deleteSoon, destructors that post); the destructor
// keeps draining until a pass finds nothing, but gives up after this many passes.
constexpr int kMaxDrainPasses = 100;

thread_local MessageLoop* t_current_loop = nullptr;

std::shared_ptr<MessagePump> makePump(MessageLoop::Type type)
{
    switch (type)
    {
        case MessageLoop::TYPE_ASIO:
            return std::make_shared<MessagePumpForAsio>();
        case MessageLoop::TYPE_WIN:
            return std::make_shared<MessagePumpForWin>();
        default:
            return std::make_shared<MessagePumpDefault>();
    }
}

} // namespace

MessageLoop::MessageLoop(Type type)
    : type_(type), pump_(makePump(type)), incoming_queue_(pump_.get())
{
    t_current_loop = this;

    proxy_ = std::make_shared<MessageLoopTaskRunner>(&incoming_queue_, quitClosure());
}

MessageLoop::~MessageLoop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (int pass = 0; pass < kMaxDrainPasses; ++pass)
    {
        reloadWorkQueue();
        deletePendingTasks();
        // What the destroyed tasks posted sits in the incoming queue: take it in before the
        // second look, so that a pass that finds nothing really means the queues are empty.
        reloadWorkQueue();
        if (!deletePendingTasks())
            break;
    }

    proxy_->willDestroyCurrentMessageLoop();
    proxy_.reset();

    t_current_loop = nullptr;
}

// static
MessageLoop* MessageLoop::current()
{
    return t_current_loop;
}

std::shared_ptr<TaskRunner> MessageLoop::taskRunner() const
{
    return proxy_;
}

void MessageLoop::run()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    pump_->run(this);
}

std::function<void()> MessageLoop::quitClosure()
{
    return [this]() {
        DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
        pump_->quit();
    };
}

std::function<void()> MessageLoop::quitWhenIdleClosure()
{
    return [this]() {
        DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
        quit_when_idle_received_ = true;
    };
}

bool MessageLoop::postTask(std::function<void()> task)
{
    return proxy_->postTask(std::move(task));
}

MessagePumpForAsio* MessageLoop::pumpAsio() const
{
    CHECK_EQ(type_, TYPE_ASIO);
    return static_cast<MessagePumpForAsio*>(pump_.get());
}

MessagePumpForWin* MessageLoop::pumpWin() const
{
    CHECK_EQ(type_, TYPE_WIN);
    return static_cast<MessagePumpForWin*>(pump_.get());
}

void MessageLoop::reloadWorkQueue()
{
    incoming_queue_.takeAllInto(&work_queue_);
}

void MessageLoop::runTask(PendingTask& pending_task)
{
    // Restores the previous value rather than setting true: a deferred task that runs inside a
    // nested run must not re-enable nestable work while the outer task is still running.
    bool previous = nestable_tasks_allowed_;
    nestable_tasks_allowed_ = false;
    pending_task.task();
    nestable_tasks_allowed_ = previous;
}

bool MessageLoop::deferOrRunPendingTask(PendingTask&& pending_task)
{
    if (pending_task.nestable)
    {
        // The record lives on this frame while it runs; the queue may change under it.
        PendingTask task(std::move(pending_task));
        runTask(task);
        return true;
    }

    deferred_non_nestable_work_queue_.push(std::move(pending_task));
    return false;
}

void MessageLoop::addToDelayedWorkQueue(PendingTask&& pending_task)
{
    pending_task.sequence_num = next_sequence_num_;
    // Wraps at 2^32; the delayed queue's order is built for that.
    next_sequence_num_ = static_cast<int32_t>(static_cast<uint32_t>(next_sequence_num_) + 1u);
    delayed_work_queue_.push(std::move(pending_task));
}

bool MessageLoop::doWork()
{
    if (!nestable_tasks_allowed_)
        return false;

    reloadWorkQueue();
    if (work_queue_.empty())
        return false;

    for (;;)
    {
        PendingTask pending_task(std::move(work_queue_.front()));
        work_queue_.pop();

        if (pending_task.delayed_run_time != TimePoint())
        {
            bool was_empty = delayed_work_queue_.empty();
            TimePoint delayed_run_time = pending_task.delayed_run_time;
            TimePoint old_top =
                was_empty ? TimePoint() : delayed_work_queue_.top().delayed_run_time;
            addToDelayedWorkQueue(std::move(pending_task));
            // Also when the task comes before every queued one: the window pump's timer is armed
            // for the old top and would otherwise run this task late.
            if (was_empty || delayed_run_time < old_top)
                pump_->scheduleDelayedWork(delayed_run_time);
        }
        else if (deferOrRunPendingTask(std::move(pending_task)))
        {
            return true;
        }

        if (work_queue_.empty())
        {
            reloadWorkQueue();
            if (work_queue_.empty())
                return false;
        }
    }
}

bool MessageLoop::doDelayedWork(TimePoint* next_delayed_work_time)
{
    if (!nestable_tasks_allowed_ || delayed_work_queue_.empty())
    {
        recent_time_ = TimePoint();
        *next_delayed_work_time = TimePoint();
        return false;
    }

    // The clock is read only when the top is not due by the last reading, so a backlog of
    // overdue tasks runs without a clock read per task.
    TimePoint next_run_time = delayed_work_queue_.top().delayed_run_time;
    if (next_run_time > recent_time_)
    {
        recent_time_ = std::chrono::steady_clock::now();
        if (next_run_time > recent_time_)
        {
            *next_delayed_work_time = next_run_time;
            return false;
        }
    }

    // The queue's top is const only to protect its order; the record is removed right after.
    PendingTask pending_task(std::move(const_cast<PendingTask&>(delayed_work_queue_.top())));
    delayed_work_queue_.pop();

    if (!delayed_work_queue_.empty())
        *next_delayed_work_time = delayed_work_queue_.top().delayed_run_time;

    return deferOrRunPendingTask(std::move(pending_task));
}

bool MessageLoop::doIdleWork()
{
    if (deferred_non_nestable_work_queue_.empty())
    {
        if (quit_when_idle_received_)
            pump_->quit();
        return false;
    }

    PendingTask pending_task(std::move(deferred_non_nestable_work_queue_.front()));
    deferred_non_nestable_work_queue_.pop();
    runTask(pending_task);
    return true;
}

bool MessageLoop::deletePendingTasks()
{
    bool did_work = !work_queue_.empty();
    while (!work_queue_.empty())
    {
        PendingTask pending_task(std::move(work_queue_.front()));
        work_queue_.pop();
        if (pending_task.delayed_run_time != TimePoint())
            addToDelayedWorkQueue(std::move(pending_task));
        // Any other task is destroyed here, with what it captured.
    }

    did_work |= !deferred_non_nestable_work_queue_.empty();
    while (!deferred_non_nestable_work_queue_.empty())
        deferred_non_nestable_work_queue_.pop();

    did_work |= !delayed_work_queue_.empty();
    while (!delayed_work_queue_.empty())
        delayed_work_queue_.pop();

    return did_work;
}

} // namespace base
