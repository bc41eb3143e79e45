#ifndef UPDATER_SERVICE_SERVICE_MANAGER_H
#define UPDATER_SERVICE_SERVICE_MANAGER_H

#include "base/win/service_dispatcher_win.h"
#include "base/win/service_protocol_win.h"
#include "updater/commands/batch_script.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace updater::service {

// The service protocol of the updater's service: registers the control handler, reports the
// status and runs the service's work on the thread the service layer gives it. The process has
// one, the instance that the two entry points of the service layer find.
//
// A stop reports STOP_PENDING (with a wait hint), lets the work end (stopFunction: an install
// already replacing files finishes or rolls back, one still waiting is given up), then
// STOPPED.
class ServiceManager
{
public:
    ServiceManager(std::string service_name, std::function<void()> start_function,
                   std::function<void()> stop_function);

    static ServiceManager* instance();
    static void setInstance(ServiceManager* manager);

    // Logs "Setting the service status to <state>" and reports it; throws std::runtime_error
    // "SetServiceStatus failed: <code>". Any thread; each report is one step.
    void setServiceStatus(uint32_t state);

    // The service layer's entry points.
    static void serviceMain(uint32_t argc, wchar_t** argv);
    static uint32_t controlHandler(uint32_t control, uint32_t event_type, void* event_data,
                                   void* context);

    const std::string& serviceName() const { return service_name_; }

private:
    void setServiceStatusLocked(uint32_t state, uint32_t wait_hint);

    const std::string service_name_;
    std::function<void()> start_function_;
    std::function<void()> stop_function_;
    base::win::ServiceStatusHandle status_handle_ = nullptr;
    base::win::ServiceStatus status_;
    std::mutex status_lock_;
};

// The service's name, "VelmoraUpdater".
using commands::kUpdaterServiceName;

// The service layer's error code as the service manager numbers it (1063 for a process that
// the service layer did not start), else the code itself.
uint32_t serviceErrorNumber(uint32_t error);

} // namespace updater::service

#endif // UPDATER_SERVICE_SERVICE_MANAGER_H
