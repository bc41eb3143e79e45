#ifndef HOST_DESKTOP_AGENT_INPUT_H
#define HOST_DESKTOP_AGENT_INPUT_H

#include "base/threading/thread_checker.h"
#include "common/drag_drop_client.h"
#include "host/desktop_agent/local_input_monitor.h"

#include <memory>

namespace base {
class DesktopBackend;
class Point;
class TaskRunner;
} // namespace base

namespace proto {
class HotkeyEvent;
class KeyEvent;
class MouseEvent;
} // namespace proto

namespace host {

class DesktopAgentSender;
class InputInjector;

// The desktop agent's input path: the viewers' keys, mouse, hotkeys and drags of their files
// brought to the desktop (the input injector and the drag-and-drop client), and the person at the
// computer taking the mouse (the local input monitor), which lets go of what the viewers hold and
// is reported to the service. Input and drags are dropped while start() has not made their part.
//
// Lives on the agent's main thread, which makes it, calls it and receives the monitor's and the
// drag-and-drop client's reports; owned by the agent for the agent's whole life. stop() releases
// what start() made.
class DesktopAgentInput
{
public:
    // |sender| must outlive the input path.
    DesktopAgentInput(std::shared_ptr<base::TaskRunner> main_task_runner,
                      std::shared_ptr<base::TaskRunner> input_task_runner,
                      std::shared_ptr<base::TaskRunner> pipe_task_runner,
                      const DesktopAgentSender* sender);
    ~DesktopAgentInput();

    // Makes the injector on the input thread, the drag-and-drop client reporting to
    // |drag_delegate| and, in the console session of a desktop whose local input can be watched,
    // the monitor. |drag_delegate| must outlive stop().
    void start(const base::DesktopBackend& backend, bool outside_console_session,
               common::DragDropClient::Delegate* drag_delegate);
    // The injector goes on the input thread; a drag under way ends, since the viewer's answers
    // can no longer arrive.
    void stop();

    // The service's settings: whether the local keyboard and mouse are blocked, and who hears
    // the local input (only once the monitor runs).
    void setBlockInput(bool block);
    void setLocalInputListener(LocalInputMonitor::Listener* listener);

    // Where the screen the viewers see lies on the desktop.
    void setScreenOffset(const base::Point& offset);

    void injectKeyEvent(const proto::KeyEvent& event);
    void injectMouseEvent(const proto::MouseEvent& event);
    void injectHotkeyEvent(const proto::HotkeyEvent& event);
    void injectDragEvent(const proto::DragEvent& event);
    // Lets go of every key and button the viewers hold down.
    void releaseAll();
    // Lets go of them and of the desktop's input session (a compositor's remote-desktop
    // session) while no viewer needs it; the next input makes a new one.
    void releaseDesktop();

    // The person at the computer took (|active|) or left the mouse.
    void onLocalInputChanged(bool active);

private:
    const std::shared_ptr<base::TaskRunner> main_task_runner_;
    const std::shared_ptr<base::TaskRunner> input_task_runner_;
    const std::shared_ptr<base::TaskRunner> pipe_task_runner_;
    const DesktopAgentSender* const sender_;

    std::unique_ptr<InputInjector> input_injector_;
    std::unique_ptr<LocalInputMonitor> local_input_monitor_;
    // Carries the viewers' drags of their files into the desktop; made by start, destroyed by
    // stop (a drag under way then ends), both on this thread, which it reports to.
    std::unique_ptr<common::DragDropClient> drag_drop_client_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopAgentInput(const DesktopAgentInput&) = delete;
    DesktopAgentInput& operator=(const DesktopAgentInput&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_AGENT_INPUT_H
