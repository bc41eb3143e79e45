/*
 * Alternates immediate and delayed tasks, turns to idle work when a pass ran neither, and blocks
 * only when that reports nothing done either. Posting threads share just the locked have_work_
 * flag with the loop.
 */
#include "base/message_loop/message_pump_default.h"

namespace base {

void MessagePumpDefault::run(Delegate* delegate)
{
    bool did_work = delegate->doWork();

    while (keep_running_)
    {
        did_work |= delegate->doDelayedWork(&delayed_work_time_);
        if (!keep_running_)
            break;

        if (!did_work)
        {
            bool idle = delegate->doIdleWork();
            if (!keep_running_)
                break;

            if (!idle)
                waitForWork();
        }

        did_work = delegate->doWork();
    }

    // Set again so that a later run, or the run enclosing a nested one, can continue.
    keep_running_ = true;
}

void MessagePumpDefault::waitForWork()
{
    std::unique_lock lock(have_work_lock_);

    if (delayed_work_time_ == TimePoint())
    {
        have_work_condition_.wait(lock, [this]() { return have_work_; });
    }
    else
    {
        // Whole milliseconds, truncated: a due time less than 1 ms ahead is polled, not waited for.
        for (;;)
        {
            // With 20.7 ms left this waits 20 ms, then truncates the remaining 0.7 ms to zero and
            // returns to polling.
            auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
                delayed_work_time_ - std::chrono::steady_clock::now());
            if (delay.count() <= 0)
            {
                delayed_work_time_ = TimePoint();
                break;
            }

            if (have_work_condition_.wait_for(lock, delay, [this]() { return have_work_; }))
                break;
        }
    }

    // Cleared under the lock; a scheduleWork made before the wait leaves the flag set, so its
    // wakeup is not lost.
    have_work_ = false;
}

void MessagePumpDefault::quit()
{
    keep_running_ = false;
}

void MessagePumpDefault::scheduleWork()
{
    {
        std::lock_guard lock(have_work_lock_);
        have_work_ = true;
    }
    have_work_condition_.notify_one();
}

void MessagePumpDefault::scheduleDelayedWork(const TimePoint& delayed_work_time)
{
    delayed_work_time_ = delayed_work_time;
}

} // namespace base
