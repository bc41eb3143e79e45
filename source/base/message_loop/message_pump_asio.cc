#include "base/message_loop/message_pump_asio.h"

#include "base/logging.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace base {

namespace {

// Ready I/O handlers run in one pass before the loop's own tasks and timers get their turn:
// enough to take a burst of completions together, few enough that a peer that keeps a socket
// busy cannot starve posted tasks, delayed tasks and quit.
constexpr size_t kMaxHandlersPerPass = 64;

} // namespace

MessagePumpForAsio::MessagePumpForAsio() : io_context_(std::make_unique<boost::asio::io_context>())
{
    LOG(INFO) << "Ctor";
}

MessagePumpForAsio::~MessagePumpForAsio()
{
    LOG(INFO) << "Dtor";
}

void MessagePumpForAsio::run(Delegate* delegate)
{
    // Keeps the io_context from stopping for lack of work while this run lasts.
    auto work_guard = boost::asio::make_work_guard(*io_context_);

    bool did_work = delegate->doWork();

    while (keep_running_)
    {
        did_work |= delegate->doDelayedWork(&delayed_work_time_);
        if (!keep_running_)
            break;

        io_context_->restart();
        size_t handlers = 0;
        while (handlers < kMaxHandlersPerPass && keep_running_ && io_context_->poll_one() != 0)
            ++handlers;
        did_work |= handlers != 0;
        if (!keep_running_)
            break;

        if (!did_work)
        {
            bool idle = delegate->doIdleWork();
            if (!keep_running_)
                break;

            if (!idle)
            {
                if (delayed_work_time_ != TimePoint())
                {
                    // Whole milliseconds, truncated: less than 1 ms ahead is polled.
                    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
                        delayed_work_time_ - std::chrono::steady_clock::now());
                    if (delay.count() <= 0)
                    {
                        delayed_work_time_ = TimePoint();
                    }
                    else
                    {
                        io_context_->restart();
                        io_context_->run_one_for(delay);
                    }
                }
                else
                {
                    io_context_->restart();
                    io_context_->run_one();
                }
            }
        }

        did_work = delegate->doWork();
    }

    keep_running_ = true;
    work_guard.reset();
}

void MessagePumpForAsio::quit()
{
    keep_running_ = false;
}

void MessagePumpForAsio::scheduleWork()
{
    // Ends a waiting run_one and counts as work in the next poll.
    boost::asio::post(*io_context_, []() {});
}

void MessagePumpForAsio::scheduleDelayedWork(const TimePoint& delayed_work_time)
{
    // Called only on the pump's thread, between waits: the next wait picks it up.
    delayed_work_time_ = delayed_work_time;
}

} // namespace base
