#ifndef UPDATER_DATA_JSON_FIELDS_H
#define UPDATER_DATA_JSON_FIELDS_H

#include "updater/data/enums.h"
#include "updater/util/json_file.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace updater::data {

// Reads the fields of one record from a JSON object, strictly: a required key that is missing, a
// null, a value of another type (a text for a number, a fraction or an out-of-range number for an
// integer, an object for a list) or an enum value that is not exactly one of its names throws
// util::JsonDecodeError naming the record and the key. Keys nobody asks for are ignored.
class JsonFields
{
public:
    JsonFields(const nlohmann::json& json, const char* record);

    bool has(const char* key) const;

    std::string text(const char* key) const;
    bool boolean(const char* key) const;
    int32_t int32(const char* key) const;
    int64_t int64(const char* key) const;

    template <typename Enum>
    Enum enumValue(const char* key) const
    {
        const std::string value = text(key);
        const std::optional<Enum> result = enums::fromName<Enum>(value);
        if (!result)
            fail(key, "\"" + value + "\" is no value of the enumeration");
        return *result;
    }

    // A list of records, each read by its own fromJson().
    template <typename T>
    std::vector<T> list(const char* key) const
    {
        const nlohmann::json& value = at(key);
        if (!value.is_array())
            fail(key, "a list is expected");
        std::vector<T> result;
        result.reserve(value.size());
        for (const nlohmann::json& element : value)
        {
            T item;
            fromJson(element, &item);
            result.push_back(std::move(item));
        }
        return result;
    }

private:
    const nlohmann::json& at(const char* key) const;
    [[noreturn]] void fail(const char* key, const std::string& reason) const;

    const nlohmann::json& json_;
    const char* record_;
};

// The JSON list of |list|'s elements, each written by its own toJson().
template <typename T>
nlohmann::ordered_json listToJson(const std::vector<T>& list)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const T& element : list)
        json.push_back(toJson(element));
    return json;
}

} // namespace updater::data

#endif // UPDATER_DATA_JSON_FIELDS_H
