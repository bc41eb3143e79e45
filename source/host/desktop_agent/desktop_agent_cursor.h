#ifndef HOST_DESKTOP_AGENT_CURSOR_H
#define HOST_DESKTOP_AGENT_CURSOR_H

#include "base/threading/thread_checker.h"

#include <memory>
#include <string_view>

namespace base {
class DesktopBackend;
class Point;
class TaskRunner;
} // namespace base

namespace host {

class ClientCursorManager;
class DesktopAgentSender;

// The desktop agent's cursors: the viewers' pointers drawn on the desktop (the cursor pipe and
// its windows, ClientCursorManager) and, when the service asks for them, the positions of the
// desktop's own pointer reported to the service.
//
// Lives on the agent's main thread, which makes it, calls it and gets the cursor windows; owned
// by the agent for the agent's whole life. stop() releases what start() made.
class DesktopAgentCursor
{
public:
    // |sender| must outlive the cursors.
    DesktopAgentCursor(std::shared_ptr<base::TaskRunner> main_task_runner,
                       std::shared_ptr<base::TaskRunner> pipe_task_runner,
                       const DesktopAgentSender* sender);
    ~DesktopAgentCursor();

    // Serves the cursor pipe of the agent's pipe |channel_id|.
    void start(std::u16string_view channel_id, const base::DesktopBackend& backend);
    // The cursor pipe's server goes on the pipe thread, where it lives.
    void stop();

    // Whether the desktop's pointer positions go to the service (the service's setting).
    void setSendPosition(bool send);
    void onCursorPositionChanged(const base::Point& position);

private:
    const std::shared_ptr<base::TaskRunner> main_task_runner_;
    const std::shared_ptr<base::TaskRunner> pipe_task_runner_;
    const DesktopAgentSender* const sender_;

    bool send_position_ = false;
    std::unique_ptr<ClientCursorManager> cursor_manager_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopAgentCursor(const DesktopAgentCursor&) = delete;
    DesktopAgentCursor& operator=(const DesktopAgentCursor&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_AGENT_CURSOR_H
