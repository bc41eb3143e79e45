#include "base/message_loop/incoming_task_queue.h"

#include "base/message_loop/message_pump.h"

#include <algorithm>

namespace base {

namespace {

// Longer delays are cut to this: within a process's life it is as good as never, and it keeps
// due times, and the waits computed from them, far from the clock's overflow.
constexpr std::chrono::milliseconds kMaxDelay = std::chrono::hours(24 * 365 * 100);

} // namespace

IncomingTaskQueue::IncomingTaskQueue(MessagePump* pump) : pump_(pump) {}

void IncomingTaskQueue::add(std::function<void()>&& task, const std::chrono::milliseconds& delay,
                            bool nestable)
{
    PendingTask::TimePoint delayed_run_time;
    if (delay.count() > 0)
        delayed_run_time = std::chrono::steady_clock::now() + std::min(delay, kMaxDelay);

    // The first post into an empty queue wakes the pump; later ones ride on that wake-up. The
    // task runner keeps the loop, and so the pump, alive for the whole post.
    if (queue_.emplace(std::move(task), delayed_run_time, nestable))
        pump_->scheduleWork();
}

} // namespace base
