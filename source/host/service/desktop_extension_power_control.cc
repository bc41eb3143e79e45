// The viewer's power orders: log-off and lock are the desktop agent's, which runs as the
// session's user; shutdown and restarts are the computer's own (runPowerOrder).

#include "host/service/desktop_extensions.h"

#include "base/logging.h"
#include "host/service/desktop_session_proxy.h"
#include "host/service/host_service_constants.h"
#include "host/task_manager/power_orders.h"
#include "proto/desktop.pb.h"

namespace host {

void readPowerControlExtension(DesktopExtensionContext& session, const std::string& data)
{
    proto::PowerControl power_control;
    if (!parseExtensionData(data, "power control", &power_control, ExtensionLog::ERROR))
        return;
    if (session.refuseInViewSession(DesktopExtensionContext::Order::POWER))
        return;

    switch (power_control.action())
    {
        // Log-off and lock act on the session of the calling process: the agent's.
        case proto::PowerControl::ACTION_LOGOFF:
            LOG(INFO) << "LOGOFF command";
            session.desktopSession().control(proto::internal::DesktopControl::LOGOFF);
            break;

        case proto::PowerControl::ACTION_LOCK:
            LOG(INFO) << "LOCK command";
            session.desktopSession().control(proto::internal::DesktopControl::LOCK);
            break;

        case proto::PowerControl::ACTION_SHUTDOWN:
        case proto::PowerControl::ACTION_REBOOT:
        case proto::PowerControl::ACTION_REBOOT_SAFE_MODE:
            runPowerOrder(power_control.action(), session.sessionUser(), kHostServiceName);
            break;

        default:
            LOG(WARNING) << "Unhandled power control action: "
                         << static_cast<int>(power_control.action());
            break;
    }
}

} // namespace host
