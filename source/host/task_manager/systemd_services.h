#ifndef HOST_SYSTEMD_SERVICES_H
#define HOST_SYSTEMD_SERVICES_H

#include <string>
#include <vector>

#include "proto/task_manager.pb.h"

namespace host {

// The machine's services as systemd's manager on the system bus knows them: the loaded service
// units, with the task manager's fields filled from their properties, started and stopped by
// their unit names. Every call opens its own connection and blocks until systemd answers; any
// thread may call.
class SystemdServices
{
public:
    // True when systemd's manager is on a system bus this process may act through (see
    // base::win::systemBusServiceRuns).
    static bool available();

    // The loaded ".service" units in name order: name the unit's name, display name and
    // description its Description, status from ActiveState, startup type from UnitFileState.
    // False (logged) when systemd cannot be asked.
    static bool list(std::vector<proto::task_manager::Service>* services);

    // StartUnit or StopUnit in "replace" mode: systemd queues the job and answers at once.
    // False (logged with systemd's error) on a refusal.
    static bool start(const std::string& unit);
    static bool stop(const std::string& unit);

    // The task manager's status for a unit's ActiveState, and its startup type for a
    // UnitFileState.
    static proto::task_manager::Service::Status statusFromActiveState(const std::string& state);
    static proto::task_manager::Service::StartupType startupTypeFromUnitFileState(
        const std::string& state);

private:
    SystemdServices() = delete;
};

} // namespace host

#endif // HOST_SYSTEMD_SERVICES_H
