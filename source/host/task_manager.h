#ifndef HOST_TASK_MANAGER_H
#define HOST_TASK_MANAGER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "proto/task_manager.pb.h"

namespace host {

class ProcessMonitor;

// Answers a viewer's remote task manager: lists processes, services and sessions, ends a
// process, starts or stops a service, disconnects or logs off a session. Every list is made
// afresh for its request; refused requests are only logged.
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

    // |process_owner|, when set, is the only user whose processes may be ended.
    TaskManager(Delegate* delegate, std::optional<uid_t> process_owner);
    ~TaskManager();

    void readMessage(const proto::task_manager::ClientToHost& message);

private:
    void sendProcessList(uint32_t flags);
    void sendServiceList();
    void sendUserList();
    void readServiceRequest(const proto::task_manager::ServiceRequest& request);
    void readUserRequest(const proto::task_manager::UserRequest& request);

    std::unique_ptr<ProcessMonitor> process_monitor_;
    Delegate* delegate_;
    const std::optional<uid_t> process_owner_;

    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;
};

} // namespace host

#endif // HOST_TASK_MANAGER_H
