#ifndef BASE_SERVICE_WIN_H
#define BASE_SERVICE_WIN_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/message_loop/message_loop.h"
#include "base/threading/thread_checker.h"
#include "base/win/session_status.h"

namespace base {

class TaskRunner;

// Turns a process into a service of the service layer whose work runs on one MessageLoop on the
// main thread. The service layer's start and controls (stop, shutdown, session changes, power
// events) arrive on a dispatcher thread and are carried over to the main thread, where each runs
// as a task of the loop while the dispatcher waits for it; so a control is answered only after
// the derived class has handled it.
//
// Created and destroyed on the main thread, which calls exec() once. The object outlives exec().
class Service
{
public:
    Service(const std::wstring& name, MessageLoop::Type type);
    virtual ~Service();

    // Runs the service to its end: answers 0 once the service has stopped, or at once the error
    // of a failed connection to the service layer (kErrorFailedServiceControllerConnect when the
    // process was not started by it) without running the loop.
    uint32_t exec();

protected:
    // On the loop's thread. onStart runs once before the service reports RUNNING; onStop for the
    // stop and the shutdown control, after which the loop quits.
    virtual void onStart() = 0;
    virtual void onStop() = 0;
    virtual void onSessionEvent(win::SessionStatus status, uint32_t session_id) = 0;
    // |event| is the power-broadcast event code, unchanged.
    virtual void onPowerEvent(uint32_t event) = 0;

    // The loop's runner; set by exec() before any event runs, kept until destruction.
    std::shared_ptr<TaskRunner> taskRunner() const { return task_runner_; }

private:
    friend class ServiceThread;

    const MessageLoop::Type type_;
    const std::wstring name_;
    std::unique_ptr<MessageLoop> message_loop_;
    std::shared_ptr<TaskRunner> task_runner_;

    // The main thread: construction, exec() and destruction.
    [[no_unique_address]] ThreadChecker thread_checker_;

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
};

} // namespace base

#endif // BASE_SERVICE_WIN_H
