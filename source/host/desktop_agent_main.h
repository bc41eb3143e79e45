#ifndef HOST_DESKTOP_AGENT_MAIN_H
#define HOST_DESKTOP_AGENT_MAIN_H

#include "host/desktop_session_agent.h"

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

    // DesktopSessionAgent::Delegate implementation (capture thread).
    void onAgentFinished() final;

private:
    std::shared_ptr<base::TaskRunner> main_task_runner_;
    std::shared_ptr<base::TaskRunner> capture_task_runner_;
    std::shared_ptr<base::TaskRunner> input_task_runner_;
    std::shared_ptr<base::TaskRunner> pipe_task_runner_;
    std::shared_ptr<DesktopSessionAgent> agent_;

    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;
};

} // namespace host

// The desktop agent's entry: both arguments are ignored, the switches come from the process's
// own command line ("channel_id": the service's pipe). Returns once the agent has finished.
void desktopAgentMain(int argc, const char* argv[]);

#endif // HOST_DESKTOP_AGENT_MAIN_H
