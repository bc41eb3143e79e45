#include "base/message_loop/pending_task.h"

namespace base {

PendingTask::PendingTask(std::function<void()>&& task, TimePoint delayed_run_time, bool nestable)
    : task(std::move(task)), delayed_run_time(delayed_run_time), nestable(nestable)
{}

bool PendingTask::operator<(const PendingTask& other) const
{
    // std::priority_queue keeps its greatest element on top, so "less" means "runs later".
    if (delayed_run_time != other.delayed_run_time)
        return delayed_run_time > other.delayed_run_time;
    return isSequenceAfter(sequence_num, other.sequence_num);
}

} // namespace base
