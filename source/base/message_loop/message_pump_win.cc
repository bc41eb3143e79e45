#include "base/message_loop/message_pump_win.h"

#include "base/logging.h"

#include <chrono>
#include <climits>

namespace base {

namespace {

// Posted to the pump's window when there is work; at most one is queued at a time.
constexpr win::UINT kMsgHaveWork = win::WM_USER + 1;

// The system's shortest window-timer period.
constexpr int64_t kMinTimerIntervalMs = 10;

bool sentMessagePending()
{
    return ((win::getQueueStatus(win::QS_SENDMESSAGE) >> 16) & win::QS_SENDMESSAGE) != 0;
}

} // namespace

MessagePumpForWin::MessagePumpForWin() : thread_id_(win::getCurrentThreadId())
{
    LOG(INFO) << "Ctor";

    // The window logs its own failure; without it the pump wakes itself with thread messages
    // and waits for delayed work with a timeout instead of the window's timer.
    window_.create(
        [this](win::UINT message, win::WPARAM wparam, win::LPARAM lparam, win::LRESULT& result) {
            return onMessage(message, wparam, lparam, result);
        });
}

MessagePumpForWin::~MessagePumpForWin()
{
    LOG(INFO) << "Dtor";
}

void MessagePumpForWin::run(Delegate* delegate)
{
    runWithDispatcher(delegate, nullptr);
}

void MessagePumpForWin::runWithDispatcher(Delegate* delegate, Dispatcher* dispatcher)
{
    LOG(INFO) << "Pump with custom dispatcher: " << (dispatcher ? "YES" : "NO");

    RunState state{delegate, dispatcher, false};
    RunState* previous_state = state_;
    state_ = &state;

    doRunLoop();

    state_ = previous_state;
}

void MessagePumpForWin::doRunLoop()
{
    LOG(INFO) << "Started";

    for (;;)
    {
        bool more_work_is_plausible = processNextWindowsMessage();
        if (state_->should_quit)
            break;

        more_work_is_plausible |= state_->delegate->doWork();
        if (state_->should_quit)
            break;

        more_work_is_plausible |= state_->delegate->doDelayedWork(&delayed_work_time_);
        // All delayed work is done: the timer is no longer needed.
        if (more_work_is_plausible && delayed_work_time_ == TimePoint() && window_.hwnd())
            win::killTimer(window_.hwnd(), reinterpret_cast<uintptr_t>(this));
        if (state_->should_quit)
            break;

        if (more_work_is_plausible)
            continue;

        bool idle = state_->delegate->doIdleWork();
        if (state_->should_quit)
            break;
        if (idle)
            continue;

        waitForWork();
    }

    LOG(INFO) << "Stopped";
}

bool MessagePumpForWin::processNextWindowsMessage()
{
    // A peek that finds no posted message still delivers the pending sent ones.
    bool sent_messages_in_queue = sentMessagePending();

    win::MSG msg;
    if (win::peekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE))
        return processMessage(msg);

    return sent_messages_in_queue;
}

bool MessagePumpForWin::processMessage(const win::MSG& msg)
{
    if (msg.message == win::WM_QUIT)
    {
        state_->should_quit = true;
        // Posted again, so that an enclosing message loop of this thread ends as well.
        win::postQuitMessage(static_cast<int>(msg.wparam));
        return false;
    }

    if (msg.message == kMsgHaveWork && msg.hwnd == window_.hwnd())
        return processPumpReplacementMessage();

    if (state_->dispatcher)
    {
        if (!state_->dispatcher->dispatch(msg))
            state_->should_quit = true;
    }
    else
    {
        win::translateMessage(&msg);
        win::dispatchMessage(&msg);
    }

    return true;
}

bool MessagePumpForWin::processPumpReplacementMessage()
{
    // The work message is replaced by one other pending message, so that a steady stream of
    // tasks does not starve input and painting.
    win::MSG msg;
    bool have_message = win::peekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE);

    // From here on a new work message may be posted.
    have_work_.exchange(0);

    if (!have_message)
        return false;

    scheduleWork();
    return processMessage(msg);
}

void MessagePumpForWin::waitForWork()
{
    win::DWORD wait_flags = win::MWMO_INPUTAVAILABLE;

    for (;;)
    {
        win::DWORD timeout = win::INFINITE;
        if (!window_.hwnd() && delayed_work_time_ != TimePoint())
        {
            // No window timer to wake us: wait no longer than the next due time.
            auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
                delayed_work_time_ - std::chrono::steady_clock::now());
            if (delay.count() <= 0)
                return;
            timeout = static_cast<win::DWORD>(std::min<int64_t>(delay.count(), INT_MAX));
        }

        win::DWORD result =
            win::msgWaitForMultipleObjectsEx(0, nullptr, timeout, win::QS_ALLINPUT, wait_flags);
        if (result == win::WAIT_TIMEOUT)
            return;
        if (result != win::WAIT_OBJECT_0)
            continue; // a failed wait is retried at once

        if (sentMessagePending())
            return;

        win::MSG msg;
        if (win::peekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE))
            return;

        // The input that woke us was taken elsewhere: wait for new input only.
        wait_flags = 0;
    }
}

bool MessagePumpForWin::onMessage(win::UINT message, win::WPARAM /* wparam */,
                                  win::LPARAM /* lparam */, win::LRESULT& /* result */)
{
    switch (message)
    {
        case win::WM_TIMER:
            win::killTimer(window_.hwnd(), reinterpret_cast<uintptr_t>(this));
            if (state_)
            {
                state_->delegate->doDelayedWork(&delayed_work_time_);
                if (delayed_work_time_ != TimePoint())
                    scheduleDelayedWork(delayed_work_time_);
            }
            break;

        case kMsgHaveWork:
            // Reaches the window only when another message loop (a modal one) dispatches it.
            if (!state_)
            {
                have_work_.exchange(0);
            }
            else
            {
                win::MSG msg;
                bool have_message = win::peekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE);
                have_work_.exchange(0);
                if (have_message && msg.message == win::WM_QUIT)
                {
                    // The quit belongs to the modal loop that dispatched us: put it back
                    // without queuing a work message in front of it, or the two would chase
                    // each other forever and the modal loop would never see it.
                    win::postQuitMessage(static_cast<int>(msg.wparam));
                }
                else if (have_message)
                {
                    scheduleWork();
                    processMessage(msg);
                }
                if (state_->delegate->doWork())
                    scheduleWork();
            }
            break;

        default:
            break;
    }

    // The default window procedure sees every message too.
    return false;
}

void MessagePumpForWin::quit()
{
    if (state_)
        state_->should_quit = true;
}

void MessagePumpForWin::scheduleWork()
{
    if (have_work_.exchange(1) == 1)
        return; // a work message is already queued

    bool posted = window_.hwnd() ? win::postMessage(window_.hwnd(), kMsgHaveWork, 0, 0)
                                 : win::postThreadMessage(thread_id_, kMsgHaveWork, 0, 0);
    if (!posted)
    {
        // A later call tries again; the run loop picks the work up on its next iteration.
        have_work_.exchange(0);
    }
}

void MessagePumpForWin::scheduleDelayedWork(const TimePoint& delayed_work_time)
{
    delayed_work_time_ = delayed_work_time;

    int64_t interval_ms = kMinTimerIntervalMs;
    if (delayed_work_time != TimePoint())
    {
        // Rounded up: a timer armed for the truncated interval fires before the due time, finds
        // nothing due and is armed again for the minimum period, so the task would run up to
        // that period late.
        interval_ms = std::chrono::ceil<std::chrono::milliseconds>(delayed_work_time -
                                                                   std::chrono::steady_clock::now())
                          .count();
        if (interval_ms < 0)
            interval_ms = kMinTimerIntervalMs;
        else if (interval_ms > INT_MAX)
            interval_ms = INT_MAX;
        if (interval_ms < kMinTimerIntervalMs)
            interval_ms = kMinTimerIntervalMs;
    }

    if (window_.hwnd())
    {
        win::setTimer(window_.hwnd(), reinterpret_cast<uintptr_t>(this),
                      static_cast<win::UINT>(interval_ms));
    }
}

} // namespace base
