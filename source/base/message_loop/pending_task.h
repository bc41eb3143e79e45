#ifndef BASE_MESSAGE_LOOP_PENDING_TASK_H
#define BASE_MESSAGE_LOOP_PENDING_TASK_H

#include "base/threading/incoming_queue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace base {

// One queued closure of a MessageLoop with its due time and place in the delayed queue.
struct PendingTask
{
    using TimePoint = std::chrono::steady_clock::time_point;

    PendingTask(std::function<void()>&& task, TimePoint delayed_run_time, bool nestable);
    PendingTask(PendingTask&& other) noexcept = default;
    PendingTask& operator=(PendingTask&& other) noexcept = default;
    ~PendingTask() = default;

    // True when this task runs after |other| in the delayed queue: a later due time, or the same
    // due time and a later sequence number, compared as a wrapping 32-bit difference so that the
    // order survives the counter's wrap-around.
    bool operator<(const PendingTask& other) const;

    std::function<void()> task;
    // 0 until the task enters the delayed queue.
    int32_t sequence_num = 0;
    // The zero time point means "no delay".
    TimePoint delayed_run_time;
    bool nestable = true;

    PendingTask(const PendingTask&) = delete;
    PendingTask& operator=(const PendingTask&) = delete;
};

// True when |a| comes after |b| in the wrapping order of sequence numbers.
inline bool isSequenceAfter(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) > 0;
}

using TaskQueue = IncomingQueue<PendingTask>::Queue;
// The top is the task that is due first.
using DelayedTaskQueue = std::priority_queue<PendingTask>;

} // namespace base

#endif // BASE_MESSAGE_LOOP_PENDING_TASK_H
