#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_ASIO_H
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_ASIO_H

#include "base/message_loop/message_pump.h"

#include <memory>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace base {

// A pump that drives a Boost.Asio io_context, so that posted tasks and the thread's I/O
// completions (pipes, sockets, timers, coroutines) run on the same thread. Code that uses
// ioContext() includes the Asio headers itself; this header stays light.
class MessagePumpForAsio final : public MessagePump
{
public:
    MessagePumpForAsio();
    // Destroys the io_context together with the handlers it still holds.
    ~MessagePumpForAsio() final;

    // The context for the thread's asynchronous I/O. Objects that use it belong to the
    // pump's thread and must be destroyed before the pump.
    boost::asio::io_context& ioContext() { return *io_context_; }

    void run(Delegate* delegate) final;
    void quit() final;
    void scheduleWork() final;
    void scheduleDelayedWork(const TimePoint& delayed_work_time) final;

private:
    bool keep_running_ = true;
    std::unique_ptr<boost::asio::io_context> io_context_;
    TimePoint delayed_work_time_;

    MessagePumpForAsio(const MessagePumpForAsio&) = delete;
    MessagePumpForAsio& operator=(const MessagePumpForAsio&) = delete;
};

} // namespace base

#endif // BASE_MESSAGE_LOOP_MESSAGE_PUMP_ASIO_H
