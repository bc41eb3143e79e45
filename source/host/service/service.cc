#include "host/service/service.h"

#include "base/logging.h"
#include "base/strings/string_printf.h"
#include "base/system_error.h"
#include "base/win/safe_mode_util.h"
#include "base/win/session_environment_win.h"
#include "host/service/host_service_constants.h"
#include "host/service/server.h"

#include <sys/resource.h>
#include <unistd.h>

namespace host {

namespace {

// The high priority class of the service process, so that capture and encoding keep pace with
// the viewers.
constexpr int kHighPriorityNice = -10;

// Power-broadcast event codes.
constexpr uint32_t kPbtApmSuspend = 4;
constexpr uint32_t kPbtApmResumeSuspend = 7;
constexpr uint32_t kPbtApmPowerStatusChange = 10;
constexpr uint32_t kPbtApmResumeAutomatic = 18;
constexpr uint32_t kPbtPowerSettingChange = 32787;

// The copies of X authority files that root made for the agents of sessions that have ended, or
// ended while the service was not running; they are the user's key to a desktop.
void removeEndedSessionsXauthority()
{
    if (::geteuid() == 0)
        base::win::removeUnusedXauthorityCopies(base::win::xauthorityCopyFolder());
}

} // namespace

Service::Service() : base::Service(kHostServiceName, base::MessageLoop::TYPE_ASIO)
{
    LOG(INFO) << "Ctor";
}

Service::~Service()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    server_.reset();
}

// static
const char* Service::powerEventToString(uint32_t event)
{
    switch (event)
    {
        case kPbtApmSuspend:
            return "PBT_APMSUSPEND";
        case kPbtApmResumeSuspend:
            return "PBT_APMRESUMESUSPEND";
        case kPbtApmPowerStatusChange:
            return "PBT_APMPOWERSTATUSCHANGE";
        case kPbtApmResumeAutomatic:
            return "PBT_APMRESUMEAUTOMATIC";
        case kPbtPowerSettingChange:
            return "PBT_POWERSETTINGCHANGE";
        default:
            return "UNKNOWN";
    }
}

void Service::onStart()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Service is started";

    if (::setpriority(PRIO_PROCESS, 0, kHighPriorityNice) != 0)
    {
        base::setLastErrorFromErrno();
        PLOG(WARNING) << "SetPriorityClass failed";
    }

    // A reboot into safe mode ordered by a viewer is over once the service runs again.
    if (!base::win::SafeModeUtil::setSafeMode(false))
        LOG(WARNING) << "Failed to turn off boot in safe mode";
    if (!base::win::SafeModeUtil::setSafeModeService(kHostServiceName, false))
        LOG(WARNING) << "Failed to remove service from boot in Safe Mode";
    removeEndedSessionsXauthority();

    std::unique_ptr<Server> old_server = std::move(server_);
    server_ = std::make_unique<Server>(taskRunner());
    old_server.reset();
    server_->start();
}

void Service::onStop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Stop service";
    if (server_)
        server_->stop();
}

void Service::onSessionEvent(base::win::SessionStatus status, uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Session event detected (status: " << base::win::sessionStatusToString(status)
              << ", session_id: " << session_id << ")";
    if (status == base::win::SessionStatus::SESSION_LOGOFF ||
        status == base::win::SessionStatus::SESSION_TERMINATE)
    {
        removeEndedSessionsXauthority();
    }
    if (server_)
        server_->setSessionEvent(status, session_id);
}

void Service::onPowerEvent(uint32_t event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Power event detected: "
              << base::stringPrintf("%s (%d)", powerEventToString(event), static_cast<int>(event));
}

} // namespace host
