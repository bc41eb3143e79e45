#ifndef BASE_WIN_SERVICE_MANAGER_WIN_H
#define BASE_WIN_SERVICE_MANAGER_WIN_H

#include <string>
#include <vector>

#include "base/win/service_protocol_win.h"

namespace base::win {

// The calls of the service manager that install, control, query and list services: where systemd
// runs, through unit files and systemctl (SystemdServiceManager); elsewhere answered by the
// supervisor of the service layer (source/supervisor) over its control socket. Every call
// opens its own connection and blocks until the answer; a failure answers false with errno and
// the thread's last error set (kErrorServiceManagerUnavailable when no supervisor runs).
// Changes need root or the supervisor's own user; anyone may query.
class ServiceManagerWin
{
public:
    static bool ping();
    static bool createService(const ServiceConfig& config);
    // Removes the service now, or, while its process runs, once it has stopped.
    static bool deleteService(const std::string& name);
    // Starts the service's process and answers once its dispatcher has connected and the service
    // main runs (state START_PENDING or later); fails when the process ends before that.
    static bool startService(const std::string& name, const std::vector<std::string>& arguments);
    // Delivers |control| and answers the service's status after its handler has returned.
    // STOP reaches the service as SIGTERM.
    static bool controlService(const std::string& name, uint32_t control, uint32_t event_type,
                               uint32_t event_data, ServiceStatus* status);
    static bool queryServiceStatus(const std::string& name, ServiceStatus* status);
    static bool queryServiceConfig(const std::string& name, ServiceConfig* config);
    static bool changeDescription(const std::string& name, const std::string& description);
    static bool changeRestartDelay(const std::string& name, uint32_t restart_delay_ms);
    static bool enumerateServices(std::vector<ServiceEntry>* services);

private:
    ServiceManagerWin() = delete;
};

// Why a call of the service layer failed, in words for a person at a terminal: the service
// manager's own errors by what they mean, any other code by its system text.
std::string serviceErrorText(uint32_t error_code);

} // namespace base::win

#endif // BASE_WIN_SERVICE_MANAGER_WIN_H
