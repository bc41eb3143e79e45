#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H

#include "base/message_loop/message_pump.h"

#include <condition_variable>
#include <mutex>

namespace base {

// A pump for threads that only run posted tasks: it waits on a condition variable.
class MessagePumpDefault final : public MessagePump
{
public:
    MessagePumpDefault() = default;
    ~MessagePumpDefault() final = default;

    void run(Delegate* delegate) final;
    void quit() final;
    void scheduleWork() final;
    void scheduleDelayedWork(const TimePoint& delayed_work_time) final;

private:
    // Waits until scheduleWork or, when set, until delayed_work_time_ (whole milliseconds).
    void waitForWork();

    bool keep_running_ = true;
    std::condition_variable have_work_condition_;
    bool have_work_ = false;
    std::mutex have_work_lock_;
    TimePoint delayed_work_time_;

    MessagePumpDefault(const MessagePumpDefault&) = delete;
    MessagePumpDefault& operator=(const MessagePumpDefault&) = delete;
};

} // namespace base

#endif // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H
