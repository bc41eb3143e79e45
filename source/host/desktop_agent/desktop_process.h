#ifndef HOST_DESKTOP_PROCESS_H
#define HOST_DESKTOP_PROCESS_H

#include "base/threading/thread_checker.h"
#include "host/desktop_agent/desktop_session_agent.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// The desktop agent process: its capture, input and pipe threads and its session agent. The
// threads end, and the main loop with them, once the agent has finished and every holder of
// their runners has let go.
class DesktopProcess final : public DesktopSessionAgent::Delegate
{
public:
    // |main_task_runner| runs the main thread's window-message loop; the process object holds
    // the only reference to it, so that the loop quits once the object and the agent let go.
    explicit DesktopProcess(std::shared_ptr<base::TaskRunner> main_task_runner);
    ~DesktopProcess() final;

    // Starts the threads and connects the agent to the service's pipe |channel_id|. Main
    // thread, once.
    void start(std::u16string_view channel_id);
    // Ends the agent as the end of its pipe does (on the capture thread, where the agent reports
    // its end); the main loop quits once everything has let go. Main thread, after start().
    void stop();

    // The system error with which the service's pipe could not be opened; 0 when it was. Read
    // after the loop has quit.
    uint32_t connectError() const { return connect_error_.load(); }

    // DesktopSessionAgent::Delegate implementation (capture thread).
    void onAgentFinished() final;
    // Pipe thread.
    void onAgentEnding() final;

    // How long the way out may take from the pipe's end or a stop signal: putting the desktop's
    // settings back and closing its connections take well under a second when the desktop's
    // servers answer, and a display that does not answer is given up within seconds.
    static constexpr std::chrono::seconds kWayOutDeadline{15};

private:
    // Capture thread: the runners and the agent are let go there, when the agent finishes.
    std::shared_ptr<base::TaskRunner> main_task_runner_;
    std::shared_ptr<base::TaskRunner> capture_task_runner_;
    std::shared_ptr<base::TaskRunner> input_task_runner_;
    std::shared_ptr<base::TaskRunner> pipe_task_runner_;
    std::shared_ptr<DesktopSessionAgent> agent_;
    // Main thread: how stop() reaches the capture thread without reading the members above,
    // which the capture thread may be clearing at that moment. Weak, so that the capture thread
    // still ends once the agent has let go.
    std::weak_ptr<base::TaskRunner> stop_task_runner_;
    std::atomic<uint32_t> connect_error_ = 0;

    // Main thread (start and stop).
    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_PROCESS_H
