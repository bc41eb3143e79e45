#ifndef HOST_POWER_ORDERS_H
#define HOST_POWER_ORDERS_H

#include "proto/desktop.pb.h"

#include <sys/types.h>

#include <cstdint>

namespace host {

// The user a viewer of login session |session_id| acts as for its task manager and power orders:
// the session's user, or the host's own user when the host runs as a process
// (|process_mode|). A session without a user gets an id that no user has.
uid_t sessionUser(uint32_t session_id, bool process_mode);

// Shuts the computer down, restarts it or restarts it into safe mode (|action|) for a viewer
// acting as |user|: the computer's own acts, which only root may order. Before a restart into
// safe mode the service |service_name| is set to start in safe mode too, or nobody could reach the
// computer again (the service undoes both settings when it starts). A refusal, a failure and any
// other action are logged and do nothing.
void runPowerOrder(proto::PowerControl::Action action, uid_t user, const wchar_t* service_name);

} // namespace host

#endif // HOST_POWER_ORDERS_H
