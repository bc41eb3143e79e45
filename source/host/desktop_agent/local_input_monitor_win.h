#ifndef HOST_LOCAL_INPUT_MONITOR_WIN_H
#define HOST_LOCAL_INPUT_MONITOR_WIN_H

#include "base/desktop/win/input_win.h"
#include "host/desktop_agent/local_input_monitor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {
class WaitableTimer;
} // namespace base

namespace host {

// Watches the local mouse through a low-level mouse hook on the hook thread and ignores the
// mouse input that this process injected. Local input starts with the first local mouse event
// and ends once none has come for 2 seconds, checked every 100 ms on the timer thread. Only one
// monitor exists in a process at a time.
class LocalInputMonitorWin final : public LocalInputMonitor
{
public:
    LocalInputMonitorWin(std::shared_ptr<base::TaskRunner> timer_task_runner,
                         std::shared_ptr<base::TaskRunner> hook_task_runner);
    ~LocalInputMonitorWin() final;

    void start() final;
    void stop() final;
    void setListener(Listener* listener) final;

    class Core;

private:
    std::shared_ptr<Core> core_;
    bool started_ = false;

    LocalInputMonitorWin(const LocalInputMonitorWin&) = delete;
    LocalInputMonitorWin& operator=(const LocalInputMonitorWin&) = delete;
};

// Lives on two threads: the hook is set, called and removed on the hook thread (installHook and
// uninstallHook post themselves there), the idle timer runs on the timer thread; what both read
// (the activity, the last input's time, the listener) is atomic.
class LocalInputMonitorWin::Core final : public std::enable_shared_from_this<Core>
{
public:
    Core(std::shared_ptr<base::TaskRunner> timer_task_runner,
         std::shared_ptr<base::TaskRunner> hook_task_runner);
    ~Core();

    void installHook();
    void uninstallHook();
    void setListener(Listener* listener) { listener_.store(listener); }

private:
    static base::win::LRESULT hookProc(int code, base::win::WPARAM wparam,
                                       base::win::LPARAM lparam);
    void onLocalMouseEvent();
    void onTimer();

    base::win::HMODULE module_ = nullptr;
    base::win::HHOOK hook_ = nullptr;
    const int32_t process_id_;
    std::atomic<bool> active_ = false;
    // Steady-clock nanoseconds.
    std::atomic<int64_t> last_input_ = 0;
    // Made, started, stopped and destroyed on the timer thread.
    std::unique_ptr<base::WaitableTimer> timer_;
    std::shared_ptr<base::TaskRunner> timer_task_runner_;
    std::shared_ptr<base::TaskRunner> hook_task_runner_;
    std::atomic<Listener*> listener_ = nullptr;

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
};

} // namespace host

#endif // HOST_LOCAL_INPUT_MONITOR_WIN_H
