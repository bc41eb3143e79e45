/*
 * Drives one service through ServiceManagerWin. The static functions look a service up by name
 * with handles of their own, while setDescription, start and stop work on the pair of handles that
 * open or install put into the controller. Names come in as wide text and are turned into UTF-8
 * before they reach the manager. Starting, stopping and removing are requests followed by polling
 * at a fixed interval, so these calls block their thread until the wanted state is seen or the
 * checks run out.
 */
#include "base/win/service_controller.h"

#include <thread>

#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/win/service_manager_win.h"

namespace base::win {

namespace {

// Together with the interval below this bounds the wait of remove: 15 checks of 100 ms each give
// 1500 ms, plus the time the checks themselves take.
constexpr int kMaxRemoveChecks = 15;
constexpr std::chrono::milliseconds kRemoveCheckInterval(100);
// A start or a stop waits about 3.75 s in all, asking often: a stop is over once the process has
// ended, which its caller should learn at once.
constexpr int kMaxStateChecks = 75;
// 75 checks of 50 ms each make the 3750 ms that start and stop may wait.
constexpr std::chrono::milliseconds kStateCheckInterval(50);
// The failure action of an installed service.
constexpr uint32_t kRestartDelayMs = 60000;

// Opens the manager and the service |name|, logging the step that fails; a service that does not
// exist is logged only when |log_missing|.
bool openHandles(std::wstring_view name, ScopedScHandle* sc_manager, ScopedScHandle* service,
                 bool log_missing = true)
{
    // The manager comes first because the service is opened through its handle. On failure the
    // caller's handles may be half filled, with a valid manager and an invalid service, so callers
    // go by the returned value.
    sc_manager->reset(openSCManager());
    if (!sc_manager->isValid())
    {
        PLOG(WARNING) << "OpenSCManagerW failed";
        return false;
    }
    service->reset(openService(sc_manager->get(), utf8FromWide(name)));
    if (!service->isValid())
    {
        if (log_missing || lastError() != kErrorServiceDoesNotExist)
            PLOG(WARNING) << "OpenServiceW failed";
        return false;
    }
    return true;
}

} // namespace

ServiceController::ServiceController(ScopedScHandle sc_manager, ScopedScHandle service)
    : sc_manager_(std::move(sc_manager)), service_(std::move(service))
{}

// The service handle is replaced before the manager handle, so the old service handle is let go
// while the manager it was opened through is still held. The destructor keeps the same order.
ServiceController& ServiceController::operator=(ServiceController&& other) noexcept
{
    service_ = std::move(other.service_);
    sc_manager_ = std::move(other.sc_manager_);
    return *this;
}

ServiceController::~ServiceController()
{
    service_.reset();
    sc_manager_.reset();
}

// static
ServiceController ServiceController::open(std::wstring_view name)
{
    ScopedScHandle sc_manager;
    ScopedScHandle service;
    if (!openHandles(name, &sc_manager, &service))
        return ServiceController();
    return ServiceController(std::move(sc_manager), std::move(service));
}

// static
ServiceController ServiceController::install(std::wstring_view name, std::wstring_view display_name,
                                             const std::filesystem::path& file_path,
                                             const std::vector<std::wstring>& arguments)
{
    ScopedScHandle sc_manager(openSCManager());
    if (!sc_manager.isValid())
    {
        PLOG(WARNING) << "OpenSCManagerW failed";
        return ServiceController();
    }

    ServiceConfig config;
    config.name = utf8FromWide(name);
    config.display_name = utf8FromWide(display_name);
    // The command is a list with the program first and then one element per argument. An argument
    // with spaces therefore stays one argument and needs no quoting.
    config.command.push_back(file_path.string());
    for (const std::wstring& argument : arguments)
        config.command.push_back(utf8FromWide(argument));
    config.service_type = kServiceWin32OwnProcess;
    config.start_type = kServiceAutoStart;
    config.error_control = kServiceErrorNormal;

    // This step fails without any clean-up because nothing has been created yet. Deleting here
    // would remove a service of the same name that was there before the call.
    if (!ServiceManagerWin::createService(config))
    {
        PLOG(WARNING) << "CreateServiceW failed";
        return ServiceController();
    }
    ScopedScHandle service(openService(sc_manager.get(), config.name));
    if (!service.isValid())
    {
        PLOG(WARNING) << "OpenServiceW failed";
        // From here on the service is the one created above, so a later failure has to delete it
        // again before answering an invalid controller.
        ServiceManagerWin::deleteService(config.name);
        return ServiceController();
    }

    if (!ServiceManagerWin::changeRestartDelay(config.name, kRestartDelayMs))
    {
        PLOG(WARNING) << "ChangeServiceConfig2W failed";
        // A service without its failure action is not what was asked for: nothing stays.
        ServiceManagerWin::deleteService(config.name);
        return ServiceController();
    }

    return ServiceController(std::move(sc_manager), std::move(service));
}

// static
bool ServiceController::remove(std::wstring_view name)
{
    {
        // The inner block ends the life of both handles before the polling below, so this function
        // holds no handle of its own to the service while it waits for it to disappear.
        ScopedScHandle sc_manager;
        ScopedScHandle service;
        if (!openHandles(name, &sc_manager, &service))
            return false;
        if (!ServiceManagerWin::deleteService(service.get()->service_name))
        {
            PLOG(WARNING) << "DeleteService failed";
            return false;
        }
    }

    for (int check = 0; check < kMaxRemoveChecks; ++check)
    {
        if (!isInstalled(name))
            return true;
        std::this_thread::sleep_for(kRemoveCheckInterval);
    }
    return false;
}

// static
bool ServiceController::isInstalled(std::wstring_view name)
{
    ScopedScHandle sc_manager;
    ScopedScHandle service;
    // Passing false keeps the ordinary answer "not installed" out of the log; remove asks this
    // repeatedly and expects it in the end. Other failures to open the service are still logged.
    return openHandles(name, &sc_manager, &service, false);
}

// static
bool ServiceController::isRunning(std::wstring_view name)
{
    ScopedScHandle sc_manager;
    ScopedScHandle service;
    if (!openHandles(name, &sc_manager, &service))
        return false;
    ServiceStatus status;
    if (!ServiceManagerWin::queryServiceStatus(service.get()->service_name, &status))
    {
        PLOG(WARNING) << "QueryServiceStatus failed";
        return false;
    }
    return status.current_state != kServiceStopped;
}

bool ServiceController::isValid() const
{
    // Both handles are needed. The members below test this first in their conditions, and the
    // short circuit keeps them from going through service_.get() on a controller that holds no
    // service.
    return sc_manager_.isValid() && service_.isValid();
}

bool ServiceController::setDescription(std::wstring_view description)
{
    if (!isValid() || !ServiceManagerWin::changeDescription(service_.get()->service_name,
                                                            utf8FromWide(description)))
    {
        PLOG(WARNING) << "ChangeServiceConfig2W failed";
        return false;
    }
    return true;
}

bool ServiceController::start()
{
    if (!isValid() || !ServiceManagerWin::startService(service_.get()->service_name, {}))
    {
        PLOG(WARNING) << "StartServiceW failed";
        return false;
    }

    ServiceStatus status;
    // The first check comes straight after the start request, before any sleep, so a service that
    // is already running costs no delay. The last status read stays in the variable and decides
    // the error reported after the loop.
    for (int check = 0; check < kMaxStateChecks; ++check)
    {
        if (!ServiceManagerWin::queryServiceStatus(service_.get()->service_name, &status))
            return false;
        if (status.current_state == kServiceRunning)
            return true;
        // A service that has ended during its start will not run.
        if (status.current_state == kServiceStopped)
            break;
        std::this_thread::sleep_for(kStateCheckInterval);
    }
    LOG(WARNING) << "Service did not reach the running state: " << status.current_state;
    // The caller tells why: a service that ended during its start, or one still starting.
    setSystemError(status.current_state == kServiceStopped ? kErrorProcessAborted
                                                           : kErrorServiceRequestTimeout);
    return false;
}

bool ServiceController::stop()
{
    ServiceStatus status;
    // The call also fills the status, so the loop below can judge it at once: a service already
    // stopped with process id 0 returns without sleeping.
    if (!isValid() || !ServiceManagerWin::controlService(service_.get()->service_name,
                                                         kServiceControlStop, 0, 0, &status))
    {
        PLOG(WARNING) << "ControlService failed";
        return false;
    }

    // Stopped means the process has ended too: a start that follows at once must not meet it.
    const auto stopped = [&status]() {
        return status.current_state == kServiceStopped && status.process_id == 0;
    };
    // Each round sleeps first and queries afterwards, and the loop condition judges the result.
    // The status read in the 75th round is judged by the test after the loop.
    for (int check = 0; check < kMaxStateChecks && !stopped(); ++check)
    {
        std::this_thread::sleep_for(kStateCheckInterval);
        if (!ServiceManagerWin::queryServiceStatus(service_.get()->service_name, &status))
            return false;
    }
    if (!stopped())
    {
        setSystemError(kErrorServiceRequestTimeout);
        return false;
    }
    return true;
}

} // namespace base::win
