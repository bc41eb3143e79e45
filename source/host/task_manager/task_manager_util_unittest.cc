/*
 * Checks the three translations against tables of literal numbers rather than the implementation's
 * constants, so a changed constant shows up as a failure.
 */
#include "host/task_manager/task_manager_util.h"

#include <gtest/gtest.h>

namespace host {

using proto::task_manager::Service;
using proto::task_manager::User;
namespace {

TEST(TaskManagerUtilTest, SystemValuesMapToListValues)
{
    // All seven known states, then 0 and 8, the values just outside the range on either side.
    const std::pair<uint32_t, Service::Status> states[] = {
        {1, Service::STATUS_STOPPED},          {2, Service::STATUS_START_PENDING},
        {3, Service::STATUS_STOP_PENDING},     {4, Service::STATUS_RUNNING},
        {5, Service::STATUS_CONTINUE_PENDING}, {6, Service::STATUS_PAUSE_PENDING},
        {7, Service::STATUS_PAUSED},           {0, Service::STATUS_UNKNOWN},
        {8, Service::STATUS_UNKNOWN},
    };
    for (const auto& [system, status] : states)
        EXPECT_EQ(serviceStatusFromSystem(system), status) << system;

    // 0 is a known type here, so only the upper end has an outside neighbour, 5.
    const std::pair<uint32_t, Service::StartupType> start_types[] = {
        {0, Service::STARTUP_TYPE_BOOT_START},       {1, Service::STARTUP_TYPE_SYSTEM_START},
        {2, Service::STARTUP_TYPE_AUTO_START},       {3, Service::STARTUP_TYPE_DEMAND_START},
        {4, Service::STARTUP_TYPE_DISABLED},         {5, Service::STARTUP_TYPE_UNKNOWN},
        {0xffffffff, Service::STARTUP_TYPE_UNKNOWN},
    };
    for (const auto& [system, type] : start_types)
        EXPECT_EQ(startupTypeFromSystem(system), type) << system;

    // Takes both ends of the range, 0 and 9, and two values between them. 10 is the first one
    // outside, and 0xffffffff would wrap to 0 if one were added unchecked.
    const std::pair<uint32_t, User::ConnectState> connect_states[] = {
        {0, User::CONNECT_STATE_ACTIVE},       {1, User::CONNECT_STATE_CONNECTED},
        {4, User::CONNECT_STATE_DISCONNECTED}, {9, User::CONNECT_STATE_INIT},
        {10, User::CONNECT_STATE_UNKNOWN},     {0xffffffff, User::CONNECT_STATE_UNKNOWN},
    };
    for (const auto& [system, state] : connect_states)
        EXPECT_EQ(connectStateFromSystem(system), state) << system;
}

} // namespace
} // namespace host
