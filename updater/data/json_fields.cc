/*
 * Gives the records' fromJson() functions strict access to a JSON object. The typed getters fetch
 * their value through at(), which refuses a missing key or a null, and check its type before
 * converting, because the library's own get() would cut 1.5 to 1. The object and the record name
 * are not copied, so both must outlive the reader.
 */
#include "updater/data/json_fields.h"

#include <limits>

namespace updater::data {

JsonFields::JsonFields(const nlohmann::json& json, const char* record)
    : json_(json), record_(record)
{
    // Lookups on a non-object simply find nothing, so without this check a list would be reported
    // as a missing key.
    if (!json_.is_object())
        throw util::JsonDecodeError(std::string(record_) + ": an object is expected");
}

bool JsonFields::has(const char* key) const
{
    // Also true for a key that holds null, which at() then refuses.
    return json_.contains(key);
}

const nlohmann::json& JsonFields::at(const char* key) const
{
    const auto it = json_.find(key);
    if (it == json_.end())
        fail(key, "the key is required but missing");
    if (it->is_null())
        fail(key, "null is not allowed");
    return *it;
}

void JsonFields::fail(const char* key, const std::string& reason) const
{
    throw util::JsonDecodeError(std::string(record_) + ": \"" + key + "\": " + reason);
}

std::string JsonFields::text(const char* key) const
{
    const nlohmann::json& value = at(key);
    if (!value.is_string())
        fail(key, "a text is expected");
    return value.get<std::string>();
}

bool JsonFields::boolean(const char* key) const
{
    const nlohmann::json& value = at(key);
    if (!value.is_boolean())
        fail(key, "true or false is expected");
    return value.get<bool>();
}

int32_t JsonFields::int32(const char* key) const
{
    const int64_t value = int64(key);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        fail(key, "the number does not fit 32 bits");
    return static_cast<int32_t>(value);
}

int64_t JsonFields::int64(const char* key) const
{
    const nlohmann::json& value = at(key);
    // The parser stores numbers without a minus sign as unsigned: 5 is handled here, -5 below.
    // 9223372036854775808, one above the int64_t maximum, is refused before the cast could make it
    // negative.
    if (value.is_number_unsigned())
    {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            fail(key, "the number does not fit 64 bits");
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (!value.is_number_integer())
        fail(key, "a whole number is expected");
    return value.get<int64_t>();
}

} // namespace updater::data
