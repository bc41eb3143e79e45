/*
 * Works out which user a viewer acts as and carries out shutdown and restart orders for root
 * alone. The uid check in runPowerOrder() comes before the action is looked at, so the id
 * sessionUser() returns for a session without a user is refused like that of an ordinary user.
 */
#include "host/task_manager/power_orders.h"

#include "base/logging.h"
#include "base/power_controller_win.h"
#include "base/win/access_token_win.h"
#include "base/win/safe_mode_util.h"

#include <unistd.h>

namespace host {

namespace {

// The only user who may shut the computer down or restart it.
constexpr uid_t kRootUid = 0;

// Each step runs only if the one before succeeded. The service goes first: if it can't be
// registered, the boot mode stays untouched and no restart follows.
void rebootIntoSafeMode(const wchar_t* service_name)
{
    if (!base::win::SafeModeUtil::setSafeModeService(service_name, true))
    {
        LOG(WARNING) << "Failed to add service to start in safe mode";
        return;
    }
    LOG(INFO) << "Service added successfully to start in safe mode";

    if (!base::win::SafeModeUtil::setSafeMode(true))
    {
        LOG(WARNING) << "Failed to enable boot in Safe Mode";
        return;
    }
    LOG(INFO) << "Safe Mode boot enabled successfully";

    if (!base::PowerController::reboot())
        LOG(WARNING) << "Unable to reboot";
}

} // namespace

uid_t sessionUser(uint32_t session_id, bool process_mode)
{
    // The session id plays no part here; the host can act only with its own rights.
    if (process_mode)
        return ::getuid();
    base::win::ScopedHandle token;
    base::win::TokenIdentity identity;
    if (base::win::wtsQueryUserToken(session_id, &token) &&
        base::win::getTokenIdentity(token, &identity))
    {
        return identity.uid;
    }
    PLOG(WARNING) << "No user in session " << session_id;
    // As an unsigned value this is the largest uid, never 0, so it can't pass for root.
    return static_cast<uid_t>(-1);
}

void runPowerOrder(proto::PowerControl::Action action, uid_t user, const wchar_t* service_name)
{
    if (user != kRootUid)
    {
        LOG(WARNING) << "Unable to shut down or reboot as a user other than root";
        return;
    }

    switch (action)
    {
        case proto::PowerControl::ACTION_SHUTDOWN:
            LOG(INFO) << "SHUTDOWN command";
            if (!base::PowerController::shutdown())
                LOG(WARNING) << "Unable to shutdown";
            break;

        case proto::PowerControl::ACTION_REBOOT:
            LOG(INFO) << "REBOOT command";
            if (!base::PowerController::reboot())
                LOG(WARNING) << "Unable to reboot";
            break;

        case proto::PowerControl::ACTION_REBOOT_SAFE_MODE:
            LOG(INFO) << "REBOOT_SAFE_MODE command";
            rebootIntoSafeMode(service_name);
            break;

        // Reached only by root with some other action; nothing is changed.
        default:
            LOG(WARNING) << "Not a power order: " << static_cast<int>(action);
            break;
    }
}

} // namespace host
