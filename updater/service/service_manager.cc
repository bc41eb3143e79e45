/*
 * Carries a service process through its life by way of two static callbacks, one that runs the
 * service and one that handles a stop request. Both find their object through a process-wide
 * pointer, so it must be set before the dispatcher starts. Start and stop work is delegated to the
 * functions given at construction, while a mutex guards the status that both callbacks report.
 */
#include "updater/service/service_manager.h"

#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "updater/util/logger.h"

#include <atomic>
#include <stdexcept>

namespace updater::service {

namespace {

// How long the stop may take, as told to the service layer: an install that is replacing
// files finishes or rolls back first.
constexpr uint32_t kStopWaitHintMs = 30000;

// Not owned here. The callbacks are static and the handler is registered with a null context, so
// this pointer is their one way to the object.
std::atomic<ServiceManager*> g_instance{nullptr};

} // namespace

// Translates the base layer's error constants into the numbers used in messages and exit codes.
// kErrorFailedServiceControllerConnect, for instance, becomes 1063; a value missing from the table
// is returned unchanged.
uint32_t serviceErrorNumber(uint32_t error)
{
    const struct
    {
        uint32_t error;
        uint32_t number;
    } table[] = {
        {base::win::kServiceErrorAccessDenied, 5},
        {base::win::kServiceErrorInvalidParameter, 87},
        {base::win::kErrorServiceDoesNotExist, 1060},
        {base::win::kErrorFailedServiceControllerConnect, 1063},
        {base::win::kErrorServiceMarkedForDelete, 1072},
        {base::win::kErrorServiceExists, 1073},
    };
    for (const auto& entry : table)
    {
        if (entry.error == error)
            return entry.number;
    }
    return error;
}

ServiceManager::ServiceManager(std::string service_name, std::function<void()> start_function,
                               std::function<void()> stop_function)
    : service_name_(std::move(service_name)),
      start_function_(std::move(start_function)),
      stop_function_(std::move(stop_function))
{}

// static
ServiceManager* ServiceManager::instance()
{
    return g_instance.load();
}

// static
void ServiceManager::setInstance(ServiceManager* manager)
{
    g_instance.store(manager);
}

// Takes status_lock_ itself, and std::mutex is not recursive, so code already holding the lock
// must call setServiceStatusLocked instead. The wait hint goes back to 0.
void ServiceManager::setServiceStatus(uint32_t state)
{
    std::lock_guard<std::mutex> guard(status_lock_);
    setServiceStatusLocked(state, 0);
}

// The caller must hold status_lock_. Fields other than the state and wait hint are sent as last
// set.
void ServiceManager::setServiceStatusLocked(uint32_t state, uint32_t wait_hint)
{
    util::Logger::log("Setting the service status to " + std::to_string(state));
    status_.current_state = state;
    status_.wait_hint = wait_hint;
    if (!base::win::setServiceStatus(status_handle_, status_))
    {
        throw std::runtime_error("SetServiceStatus failed: " +
                                 std::to_string(serviceErrorNumber(base::lastError())));
    }
}

// static
void ServiceManager::serviceMain(uint32_t /*argc*/, wchar_t** /*argv*/)
{
    ServiceManager* self = instance();
    if (!self)
        return;
    self->status_handle_ = base::win::registerServiceCtrlHandlerEx(
        base::wideFromUtf8(self->service_name_), &ServiceManager::controlHandler, nullptr);
    if (!self->status_handle_)
    {
        throw std::runtime_error("RegisterServiceCtrlHandler failed: " +
                                 std::to_string(serviceErrorNumber(base::lastError())));
    }
    {
        std::lock_guard<std::mutex> guard(self->status_lock_);
        self->status_.service_type = base::win::kServiceWin32OwnProcess;
        self->status_.controls_accepted = base::win::kServiceAcceptStop;
        self->status_.win32_exit_code = 0;
        self->status_.service_specific_exit_code = 0;
        self->status_.check_point = 0;
        self->setServiceStatusLocked(base::win::kServiceStartPending, 0);
    }
    // Called without the lock, so the start function can report states through setServiceStatus.
    // Its return is taken as the end of the service.
    self->start_function_();
    std::lock_guard<std::mutex> guard(self->status_lock_);
    // The control handler may have reported the stop already; checking under the lock keeps it
    // from being reported twice.
    if (self->status_.current_state != base::win::kServiceStopped)
        self->setServiceStatusLocked(base::win::kServiceStopped, 0);
}

// static
uint32_t ServiceManager::controlHandler(uint32_t control, uint32_t /*event_type*/,
                                        void* /*event_data*/, void* /*context*/)
{
    ServiceManager* self = instance();
    if (!self || control != base::win::kServiceControlStop)
        return 0;
    {
        std::lock_guard<std::mutex> guard(self->status_lock_);
        self->status_.check_point = 1;
        // Reported before the stop function runs, so the wait hint is known while the stop is
        // under way.
        self->setServiceStatusLocked(base::win::kServiceStopPending, kStopWaitHintMs);
    }
    self->stop_function_();
    std::lock_guard<std::mutex> guard(self->status_lock_);
    self->status_.check_point = 0;
    if (self->status_.current_state != base::win::kServiceStopped)
        self->setServiceStatusLocked(base::win::kServiceStopped, 0);
    return 0;
}

} // namespace updater::service
