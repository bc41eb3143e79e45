#ifndef BASE_WIN_LOGIN_SESSION_MONITOR_WIN_H
#define BASE_WIN_LOGIN_SESSION_MONITOR_WIN_H

#include <memory>

#include "base/win/login_session_win.h"

namespace base {
class TaskRunner;
} // namespace base

namespace base::win {

// Reports login sessions that appear, leave or change (connect state, display, ...), the feed
// that the service manager's session-change events are made from. It watches logind's session
// folder or the session table (inotify; a missing folder is looked for again every second) on a
// thread of its own and calls the listener on the thread that started it.
//
// Created, started, stopped and destroyed on one thread, which runs a message loop (or the
// task runner given to start). The listener
// must outlive the monitor; no callback comes after stop() or the destructor returns.
class LoginSessionMonitor
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;

        virtual void onLoginSessionAdded(const LoginSession& session) = 0;
        virtual void onLoginSessionRemoved(const LoginSession& session) = 0;
        virtual void onLoginSessionChanged(const LoginSession& before,
                                           const LoginSession& after) = 0;
    };

    LoginSessionMonitor();
    ~LoginSessionMonitor();

    // Takes the current sessions as known (they are not reported) and starts watching. False
    // (logged) when the sessions cannot be read or the watch thread cannot start.
    bool start(Listener* listener);
    // As above, the listener called through |task_runner| instead of the current message loop:
    // for a thread that runs a loop of its own (the service dispatcher's). The runner's tasks
    // must run on the thread that stops the monitor.
    bool start(Listener* listener, std::shared_ptr<TaskRunner> task_runner);
    void stop();

private:
    class Core;
    std::shared_ptr<Core> core_;

    LoginSessionMonitor(const LoginSessionMonitor&) = delete;
    LoginSessionMonitor& operator=(const LoginSessionMonitor&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_LOGIN_SESSION_MONITOR_WIN_H
