/*
 * Maps the updater's enums to names and exit codes and back. Each enum has a table of names in
 * declaration order, so a value's ordinal is its index there: name() indexes the table, fromName()
 * searches it and fromOrdinal() checks against its size. A new value needs its name at the same
 * position.
 */
#include "updater/data/enums.h"

#include <array>

namespace updater::data::enums {

namespace {

// The size is written out, and too few names would still compile, leaving empty strings at the
// end; change both together.
constexpr std::array<std::string_view, 10> kUpdateStateNames = {
    "READY_FOR_DOWNLOADING",
    "READY_PARTS_FOR_DOWNLOADING",
    "DOWNLOADING",
    "READY_FOR_INSTALL",
    "READY_PARTS_FOR_INSTALL",
    "BACKUP",
    "INSTALLING",
    "VERIFYING",
    "INSTALLED",
    "ROLLBACKED",
};

constexpr std::array<std::string_view, 3> kUpdateActionNames = {"CREATE", "UPDATE", "REMOVE"};

constexpr std::array<std::string_view, 9> kErrorCodeNames = {
    "ERROR_DISTRIBUTION_INFO", "ERROR_UNSUPPORTED_OS", "ERROR_GET_UPDATE_INFO",
    "ERROR_NO_UPDATE_CHECK",   "ERROR_PREPARE_UPDATE", "ERROR_INSTALL_FAILED",
    "ERROR_ROLLBACK_FAILED",   "ERROR_BACKUP_FAILED",  "ERROR_DOWNLOAD_FILE",
};

constexpr int32_t kFirstErrorCode = -100;

// Has no general body, so using an enum without a specialization below does not compile.
template <typename Enum>
constexpr const auto& names();

template <>
constexpr const auto& names<UpdateState>()
{
    return kUpdateStateNames;
}

template <>
constexpr const auto& names<UpdateAction>()
{
    return kUpdateActionNames;
}

template <>
constexpr const auto& names<ErrorCode>()
{
    return kErrorCodeNames;
}

} // namespace

std::string_view name(UpdateState value)
{
    // at() throws std::out_of_range for a number cast to the enum that has no name.
    return kUpdateStateNames.at(static_cast<size_t>(value));
}

std::string_view name(UpdateAction value)
{
    return kUpdateActionNames.at(static_cast<size_t>(value));
}

std::string_view name(ErrorCode value)
{
    return kErrorCodeNames.at(static_cast<size_t>(value));
}

int32_t code(ErrorCode value)
{
    // ERROR_NO_UPDATE_CHECK has ordinal 3, so its code is -100 - 3 = -103.
    return kFirstErrorCode - ordinal(value);
}

template <typename Enum>
std::optional<Enum> fromName(std::string_view text)
{
    const auto& all = names<Enum>();
    for (size_t i = 0; i < all.size(); ++i)
    {
        if (all[i] == text)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <typename Enum>
std::optional<Enum> fromOrdinal(int ordinal)
{
    if (ordinal < 0 || static_cast<size_t>(ordinal) >= names<Enum>().size())
        return std::nullopt;
    return static_cast<Enum>(ordinal);
}

// The templates' bodies are not in the header, so callers elsewhere link against these
// instantiations; another enum needs its own lines.
template std::optional<UpdateState> fromName<UpdateState>(std::string_view);
template std::optional<UpdateAction> fromName<UpdateAction>(std::string_view);
template std::optional<ErrorCode> fromName<ErrorCode>(std::string_view);
template std::optional<UpdateState> fromOrdinal<UpdateState>(int);
template std::optional<UpdateAction> fromOrdinal<UpdateAction>(int);
template std::optional<ErrorCode> fromOrdinal<ErrorCode>(int);

} // namespace updater::data::enums
