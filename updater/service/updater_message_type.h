#ifndef UPDATER_SERVICE_UPDATER_MESSAGE_TYPE_H
#define UPDATER_SERVICE_UPDATER_MESSAGE_TYPE_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace updater::service {

// The codes of the messages on the updater's pipe; a code is the value's position plus 1.
enum class UpdaterMessageType : int32_t
{
    UPDATE_READY_FOR_INSTALL_MESSAGE = 1,
    UPDATE_MISSING = 2,
    UPDATE_CHECK = 3,
    UPDATE_READY_FOR_DOWNLOAD_MESSAGE = 4,
    UPDATE_START_DOWNLOAD_MESSAGE = 5,
    UPDATE_START_INSTALL_MESSAGE = 6,
    UPDATE_FINISH_INSTALL_MESSAGE = 7,
    REMOTE_COMMAND_SERVICE_MESSAGE = 8,
    REMOTE_COMMAND_COMPLETED_SERVICE_MESSAGE = 9,
    UPDATE_PROCESS_MESSAGE = 10,
    UPDATE_CLEAR = 11,
    ABOUT_SERVICE = 12,
    UPDATE_PARTS = 13,
    UPDATE_STOP_INSTALL_MESSAGE = 14
};

constexpr int32_t code(UpdaterMessageType type)
{
    return static_cast<int32_t>(type);
}

// The constant's name ("UPDATE_CHECK").
std::string_view name(UpdaterMessageType type);
// The name in lower case; "update_stop_install" for code 14.
std::string_view wireName(UpdaterMessageType type);
// The type of |code|, or nothing outside 1..14.
std::optional<UpdaterMessageType> messageTypeFromCode(int32_t code);

} // namespace updater::service

#endif // UPDATER_SERVICE_UPDATER_MESSAGE_TYPE_H
