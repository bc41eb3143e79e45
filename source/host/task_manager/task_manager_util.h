// How the task manager reports the system's service states, start types and
// session connect states in its lists.

#ifndef HOST_TASK_MANAGER_UTIL_H
#define HOST_TASK_MANAGER_UTIL_H

#include <cstdint>

#include "proto/task_manager.pb.h"

namespace host {

// The service control manager's current state (1 stopped ... 7 paused);
// STATUS_UNKNOWN for any other value.
proto::task_manager::Service::Status serviceStatusFromSystem(uint32_t state);

// The service control manager's start type (0 boot ... 4 disabled);
// STARTUP_TYPE_UNKNOWN for any other value.
proto::task_manager::Service::StartupType startupTypeFromSystem(uint32_t start_type);

// The terminal-services connect state (0 active ... 9 init) plus 1;
// CONNECT_STATE_UNKNOWN for any other value.
proto::task_manager::User::ConnectState connectStateFromSystem(uint32_t connect_state);

} // namespace host

#endif // HOST_TASK_MANAGER_UTIL_H
