#ifndef UPDATER_DATA_ENUMS_H
#define UPDATER_DATA_ENUMS_H

#include <cstdint>
#include <optional>
#include <string_view>

// The vocabulary that the updater's commands, its files and its service share. Each value has a
// name (how it is stored and shown) and an ordinal (its position below, from 0).

namespace updater::data::enums {

// Where an update stands, as stored in update.json.
enum class UpdateState
{
    READY_FOR_DOWNLOADING,
    READY_PARTS_FOR_DOWNLOADING,
    DOWNLOADING,
    READY_FOR_INSTALL,
    READY_PARTS_FOR_INSTALL,
    BACKUP,
    INSTALLING,
    VERIFYING,
    INSTALLED,
    ROLLBACKED
};

// What a planned file operation does.
enum class UpdateAction
{
    CREATE,
    UPDATE,
    REMOVE
};

// How a command gives up; code() is its exit status.
enum class ErrorCode
{
    ERROR_DISTRIBUTION_INFO,
    ERROR_UNSUPPORTED_OS,
    ERROR_GET_UPDATE_INFO,
    ERROR_NO_UPDATE_CHECK,
    ERROR_PREPARE_UPDATE,
    ERROR_INSTALL_FAILED,
    ERROR_ROLLBACK_FAILED,
    ERROR_BACKUP_FAILED,
    ERROR_DOWNLOAD_FILE
};

std::string_view name(UpdateState value);
std::string_view name(UpdateAction value);
std::string_view name(ErrorCode value);

// -100 for ERROR_DISTRIBUTION_INFO, one less for each value after it.
int32_t code(ErrorCode value);

template <typename Enum>
constexpr int ordinal(Enum value)
{
    return static_cast<int>(value);
}

// The value with exactly this name (case matters), or nothing.
template <typename Enum>
std::optional<Enum> fromName(std::string_view text);

// The value at |ordinal|, or nothing.
template <typename Enum>
std::optional<Enum> fromOrdinal(int ordinal);

} // namespace updater::data::enums

#endif // UPDATER_DATA_ENUMS_H
