#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H

#include "base/message_loop/message_pump.h"
#include "base/win/message_window.h"

#include <atomic>
#include <cstdint>

namespace base {

// A pump that drives the thread's window-message queue, so that windows, hooks and timers
// work on the thread while posted tasks still run. Posted work arrives as one work message to
// the pump's hidden window; delayed work as that window's timer. Made on the loop's thread.
class MessagePumpForWin final : public MessagePump
{
public:
    // Handles every message taken from the queue instead of translating and dispatching it.
    class Dispatcher
    {
    public:
        virtual ~Dispatcher() = default;
        // Answers false to end the run.
        virtual bool dispatch(const win::MSG& msg) = 0;
    };

    MessagePumpForWin();
    // Destroying the window also ends its timer.
    ~MessagePumpForWin() final;

    void run(Delegate* delegate) final;
    // |dispatcher| may be null; runs nest, and quit() ends the innermost.
    void runWithDispatcher(Delegate* delegate, Dispatcher* dispatcher);
    void quit() final;
    void scheduleWork() final;
    void scheduleDelayedWork(const TimePoint& delayed_work_time) final;

    win::HWND hwnd() const { return window_.hwnd(); }

private:
    struct RunState
    {
        Delegate* delegate;
        Dispatcher* dispatcher;
        bool should_quit;
    };

    void doRunLoop();
    bool processNextWindowsMessage();
    bool processMessage(const win::MSG& msg);
    bool processPumpReplacementMessage();
    void waitForWork();
    bool onMessage(win::UINT message, win::WPARAM wparam, win::LPARAM lparam, win::LRESULT& result);

    win::MessageWindow window_;
    TimePoint delayed_work_time_;
    // 1 while a work message is in the thread's queue; changed only by atomic exchange.
    std::atomic<int32_t> have_work_ = 0;
    RunState* state_ = nullptr;
    // Where work messages go when the window could not be made.
    const win::DWORD thread_id_;

    MessagePumpForWin(const MessagePumpForWin&) = delete;
    MessagePumpForWin& operator=(const MessagePumpForWin&) = delete;
};

} // namespace base

#endif // BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H
