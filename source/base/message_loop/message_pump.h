#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H

#include <chrono>

namespace base {

// The part of a MessageLoop that makes its thread wait for work and calls the loop back when
// there is some.
class MessagePump
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Implemented by MessageLoop; called by the pump on the loop's thread only.
    class Delegate
    {
    public:
        virtual ~Delegate() = default;

        // Runs at most one immediate task; answers whether it did work.
        virtual bool doWork() = 0;

        // Runs at most one due delayed task and writes the next due time (the zero time point
        // when nothing is delayed) to |next_delayed_work_time|.
        virtual bool doDelayedWork(TimePoint* next_delayed_work_time) = 0;

        // Runs deferred work of an idle moment, or quits when asked to quit when idle.
        virtual bool doIdleWork() = 0;
    };

    virtual ~MessagePump() = default;

    // Runs until quit() is called from inside; may be entered again from a task (a nested run).
    virtual void run(Delegate* delegate) = 0;

    // Ends the current run after the work in progress; loop thread only.
    virtual void quit() = 0;

    // Wakes the pump so that it calls doWork soon. The only operation safe on any thread.
    virtual void scheduleWork() = 0;

    // The earliest delayed task is due at |delayed_work_time|; loop thread only.
    virtual void scheduleDelayedWork(const TimePoint& delayed_work_time) = 0;
};

} // namespace base

#endif // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H
