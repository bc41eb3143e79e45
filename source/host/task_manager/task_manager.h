#ifndef HOST_TASK_MANAGER_H
#define HOST_TASK_MANAGER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/thread_checker.h"
#include "proto/task_manager.pb.h"

namespace host {

class ProcessMonitor;

// Answers a viewer's remote task manager: lists processes, services and sessions, ends a
// process, starts or stops a service, disconnects or logs off a session. The services are the
// machine's, through systemd's manager on the system bus where it runs, and the service layer's
// own (the supervisor's, where it runs). Every list is made
// afresh for its request; refused requests are only logged.
//
// The viewer acts as the session's user, whatever the rights of the service that serves it:
// it ends only that user's processes, logs off or disconnects only that user's sessions (root:
// any user's session; never the services session, nor a session that does not exist), and
// starts or stops services only when that user is root.
//
// Lives on the desktop session's thread; the delegate is called synchronously from readMessage
// and must outlive the task manager.
class TaskManager
{
public:
    class Delegate
    {
    public:
        virtual ~Delegate() = default;
        virtual void onTaskManagerMessage(const proto::task_manager::HostToClient& message) = 0;
    };

    // |session_user|: the user the viewer acts as (the session's user, or the host's own user in
    // process mode; an id no user has when the session has none).
    TaskManager(Delegate* delegate, uid_t session_user);
    ~TaskManager();

    void readMessage(const proto::task_manager::ClientToHost& message);

private:
    void sendProcessList(uint32_t flags);
    void sendServiceList();
    void sendUserList();
    void readServiceRequest(const proto::task_manager::ServiceRequest& request);
    void controlSystemdService(const std::string& name, bool start);
    void readUserRequest(const proto::task_manager::UserRequest& request);

    std::unique_ptr<ProcessMonitor> process_monitor_;
    Delegate* delegate_;
    const uid_t session_user_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;
};

} // namespace host

#endif // HOST_TASK_MANAGER_H
