#ifndef HOST_LOCAL_INPUT_MONITOR_H
#define HOST_LOCAL_INPUT_MONITOR_H

#include <memory>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// Tells when the person at the computer starts and stops using the mouse.
class LocalInputMonitor
{
public:
    class Listener
    {
    public:
        // True: local input started; false: it ended.
        virtual void onLocalInputChanged(bool active) = 0;

    protected:
        virtual ~Listener() = default;
    };

    virtual ~LocalInputMonitor() = default;

    // |timer_task_runner| runs the idle check and receives the end; |hook_task_runner| (a
    // thread with a window-message loop) watches the mouse and receives the start.
    static std::unique_ptr<LocalInputMonitor> create(
        std::shared_ptr<base::TaskRunner> timer_task_runner,
        std::shared_ptr<base::TaskRunner> hook_task_runner);

    virtual void start() = 0;
    virtual void stop() = 0;
    // Only while started; ignored otherwise.
    virtual void setListener(Listener* listener) = 0;
};

} // namespace host

#endif // HOST_LOCAL_INPUT_MONITOR_H
