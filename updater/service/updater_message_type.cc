/*
 * Maps message codes to their two spellings and back through one constant table. The row order is
 * the contract: code N is described by row N - 1, so a row moved or left out would shift the names
 * of the codes after it.
 */
#include "updater/service/updater_message_type.h"

#include <array>

namespace updater::service {

namespace {

struct Names
{
    std::string_view name;
    std::string_view wire;
};

constexpr std::array<Names, 14> kNames = {{
    {"UPDATE_READY_FOR_INSTALL_MESSAGE", "update_ready_for_install_message"},
    {"UPDATE_MISSING", "update_missing"},
    {"UPDATE_CHECK", "update_check"},
    {"UPDATE_READY_FOR_DOWNLOAD_MESSAGE", "update_ready_for_download_message"},
    {"UPDATE_START_DOWNLOAD_MESSAGE", "update_start_download_message"},
    {"UPDATE_START_INSTALL_MESSAGE", "update_start_install_message"},
    {"UPDATE_FINISH_INSTALL_MESSAGE", "update_finish_install_message"},
    {"REMOTE_COMMAND_SERVICE_MESSAGE", "remote_command_service_message"},
    {"REMOTE_COMMAND_COMPLETED_SERVICE_MESSAGE", "remote_command_completed_service_message"},
    {"UPDATE_PROCESS_MESSAGE", "update_process_message"},
    {"UPDATE_CLEAR", "update_clear"},
    {"ABOUT_SERVICE", "about_service"},
    {"UPDATE_PARTS", "update_parts"},
    {"UPDATE_STOP_INSTALL_MESSAGE", "update_stop_install"},
}};

} // namespace

std::string_view name(UpdaterMessageType type)
{
    // Code 3 reads row 2, "UPDATE_CHECK". The index is not checked here, so a type built from a
    // received number has to come through messageTypeFromCode().
    return kNames[static_cast<size_t>(code(type) - 1)].name;
}

std::string_view wireName(UpdaterMessageType type)
{
    return kNames[static_cast<size_t>(code(type) - 1)].wire;
}

std::optional<UpdaterMessageType> messageTypeFromCode(int32_t code)
{
    // The upper bound is the table's size, so a type given out here has a row.
    if (code < 1 || code > static_cast<int32_t>(kNames.size()))
        return std::nullopt;
    return static_cast<UpdaterMessageType>(code);
}

} // namespace updater::service
