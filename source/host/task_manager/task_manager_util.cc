/*
 * Translates the system's numbers for service states, start types and session connect states into
 * the enums of the viewer's lists. The functions keep no state and accept any 32-bit value. Two of
 * them choose by switch, because the numberings differ in order; the third shifts by one after a
 * range check.
 */
#include "host/task_manager/task_manager_util.h"

namespace host {

using proto::task_manager::Service;
using proto::task_manager::User;

namespace {

// The system's values, as the service control manager and terminal services
// number them.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceContinuePending = 5;
constexpr uint32_t kServicePausePending = 6;
constexpr uint32_t kServicePaused = 7;

// Start types begin at 0, so 0 is a valid value here, while for service states it is unknown.
constexpr uint32_t kBootStart = 0;
constexpr uint32_t kSystemStart = 1;
constexpr uint32_t kAutoStart = 2;
constexpr uint32_t kDemandStart = 3;
constexpr uint32_t kDisabled = 4;

constexpr uint32_t kLastConnectState = 9;

} // namespace

Service::Status serviceStatusFromSystem(uint32_t state)
{
    switch (state)
    {
        case kServiceContinuePending:
            return Service::STATUS_CONTINUE_PENDING;
        case kServicePausePending:
            return Service::STATUS_PAUSE_PENDING;
        case kServicePaused:
            return Service::STATUS_PAUSED;
        case kServiceRunning:
            return Service::STATUS_RUNNING;
        case kServiceStartPending:
            return Service::STATUS_START_PENDING;
        case kServiceStopPending:
            return Service::STATUS_STOP_PENDING;
        case kServiceStopped:
            return Service::STATUS_STOPPED;
        default:
            return Service::STATUS_UNKNOWN;
    }
}

Service::StartupType startupTypeFromSystem(uint32_t start_type)
{
    switch (start_type)
    {
        case kAutoStart:
            return Service::STARTUP_TYPE_AUTO_START;
        case kDemandStart:
            return Service::STARTUP_TYPE_DEMAND_START;
        case kDisabled:
            return Service::STARTUP_TYPE_DISABLED;
        case kBootStart:
            return Service::STARTUP_TYPE_BOOT_START;
        case kSystemStart:
            return Service::STARTUP_TYPE_SYSTEM_START;
        default:
            return Service::STARTUP_TYPE_UNKNOWN;
    }
}

User::ConnectState connectStateFromSystem(uint32_t connect_state)
{
    // Must come before the addition: 0xffffffff + 1 would wrap to 0.
    if (connect_state > kLastConnectState)
        return User::CONNECT_STATE_UNKNOWN;
    // The cast relies on the list's enum keeping the system's order, one higher: 0 (active)
    // becomes 1 and 9 (init) becomes 10. Reordering the enum would break it without a compile
    // error.
    return static_cast<User::ConnectState>(connect_state + 1);
}

} // namespace host
