/*
 * Routes the service's input events to the desktop and reports local input back to it. Key, mouse
 * and hotkey events go to the injector, which is given the input task runner, while drag events go
 * to the drag client on the main thread. start() makes these parts and stop() drops them; outside
 * that span the pointers are null and most calls quietly do nothing. When the local input state
 * changes, injected input is released first and the service is told afterwards.
 */
#include "host/desktop_agent/desktop_agent_input.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/input_win.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "host/desktop_agent/desktop_agent_sender.h"
#include "host/desktop_agent/win/input_injector_win.h"
#include "proto/host_agent.pb.h"

namespace host {

DesktopAgentInput::DesktopAgentInput(std::shared_ptr<base::TaskRunner> main_task_runner,
                                     std::shared_ptr<base::TaskRunner> input_task_runner,
                                     std::shared_ptr<base::TaskRunner> pipe_task_runner,
                                     const DesktopAgentSender* sender)
    : main_task_runner_(std::move(main_task_runner)),
      input_task_runner_(std::move(input_task_runner)),
      pipe_task_runner_(std::move(pipe_task_runner)),
      sender_(sender)
{}

DesktopAgentInput::~DesktopAgentInput() = default;

void DesktopAgentInput::start(const base::DesktopBackend& backend, bool outside_console_session,
                              common::DragDropClient::Delegate* drag_delegate)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    input_injector_ = std::make_unique<InputInjectorWin>(input_task_runner_);

    // The monitor is the backend's local input watch: a desktop without one (a Wayland
    // compositor's) is told once here, and has no monitor.
    if (backend.showsDesktop() && !backend.supports(base::DesktopFacility::LOCAL_INPUT_WATCH))
    {
        LOG(INFO) << backend.unsupported(base::DesktopFacility::LOCAL_INPUT_WATCH);
    }
    else if (!outside_console_session)
    {
        // Also reached when the backend shows no desktop, even if it has no local input watch.
        // With |outside_console_session| set, local_input_monitor_ stays null.
        local_input_monitor_ = LocalInputMonitor::create(pipe_task_runner_, main_task_runner_);
        local_input_monitor_->start();
    }

    drag_drop_client_ = common::DragDropClient::create(drag_delegate, main_task_runner_);
}

void DesktopAgentInput::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    local_input_monitor_.reset();
    // Made on this thread and reporting to it, it goes here too.
    drag_drop_client_.reset();
    input_injector_.reset();
}

void DesktopAgentInput::setBlockInput(bool block)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Unlike the event methods, a block request without an injector is logged, since the setting
    // is not kept for a later start().
    if (input_injector_)
        input_injector_->setBlockInput(block);
    else
        LOG(ERROR) << "Input injector NOT initialized";
}

void DesktopAgentInput::setLocalInputListener(LocalInputMonitor::Listener* listener)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Without a monitor the listener is not remembered: one set before start() has to be set again
    // after it.
    if (local_input_monitor_)
        local_input_monitor_->setListener(listener);
}

void DesktopAgentInput::setScreenOffset(const base::Point& offset)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Injector and drag client each get the same offset and are checked separately, so one being
    // absent does not keep it from the other. It is not stored here either.
    if (input_injector_)
        input_injector_->setScreenOffset(offset);
    if (drag_drop_client_)
        drag_drop_client_->setScreenOffset(offset);
}

void DesktopAgentInput::injectKeyEvent(const proto::KeyEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (input_injector_)
        input_injector_->injectKeyEvent(event);
}

void DesktopAgentInput::injectMouseEvent(const proto::MouseEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (input_injector_)
        input_injector_->injectMouseEvent(event);
}

void DesktopAgentInput::injectHotkeyEvent(const proto::HotkeyEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (input_injector_)
        input_injector_->injectHotkeyEvent(event);
}

void DesktopAgentInput::injectDragEvent(const proto::DragEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (drag_drop_client_)
        drag_drop_client_->injectDragEvent(event);
}

void DesktopAgentInput::releaseAll()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The null check also serves onLocalInputChanged(), which calls this without checking for an
    // injector itself.
    if (input_injector_)
        input_injector_->releaseAll();
}

void DesktopAgentInput::releaseDesktop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // With no injector, the release on the input thread is not posted either.
    if (!input_injector_)
        return;
    // After the keys and buttons it lets go of, on the thread that holds the session.
    input_injector_->releaseAll();
    // The task captures nothing, so it can still run after stop() or after this object is gone.
    input_task_runner_->postTask([]() { base::win::releaseThreadInput(); });
}

void DesktopAgentInput::onLocalInputChanged(bool active)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Runs for both values of |active|, so keys held by injection are let go when local input
    // begins and again when it ends.
    releaseAll();

    sender_->send([active](proto::internal::DesktopToService* message) {
        proto::InputStateEvent* event = message->mutable_input_state();
        event->set_source(proto::InputStateEvent::DESKTOP);
        // |active| maps straight to the locked flag: true reports locked, false reports unlocked.
        event->set_locked(active);
    });
}

} // namespace host
