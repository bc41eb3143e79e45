// How the task manager reports the system's service states, start types and
// session connect states in its lists.

#ifndef PROTO_TASK_MANAGER_UTIL_H
#define PROTO_TASK_MANAGER_UTIL_H

#include <cstdint>

#include "proto/task_manager.pb.h"

namespace proto::task_manager {

// The service control manager's current state (1 stopped ... 7 paused);
// STATUS_UNKNOWN for any other value.
Service::Status serviceStatusFromSystem(uint32_t state);

// The service control manager's start type (0 boot ... 4 disabled);
// STARTUP_TYPE_UNKNOWN for any other value.
Service::StartupType startupTypeFromSystem(uint32_t start_type);

// The terminal-services connect state (0 active ... 9 init) plus 1;
// CONNECT_STATE_UNKNOWN for any other value.
User::ConnectState connectStateFromSystem(uint32_t connect_state);

} // namespace proto::task_manager

#endif // PROTO_TASK_MANAGER_UTIL_H
