#ifndef UPDATER_UTIL_JSON_FILE_H
#define UPDATER_UTIL_JSON_FILE_H

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

// Every JSON file of the updater is read and written here. A record type T takes part by
// providing, where argument-dependent lookup finds them:
//
//   void fromJson(const nlohmann::json& json, T* value); // strict; throws JsonDecodeError
//   nlohmann::ordered_json toJson(const T& value);       // keys in order, defaults left out
//
// and, when its file holds secrets, a `static constexpr mode_t kJsonFileMode` narrower than the
// usual 0644.

namespace updater::util {

// Content that is not the JSON form of the wanted record.
class JsonDecodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A JSON file that could not be written; the message names the file and the system's reason.
class JsonWriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

namespace internal {

// The file's bytes up to the first zero byte, with invalid UTF-8 made U+FFFD; nothing when the
// file cannot be opened.
std::optional<std::string> readJsonText(const std::string& path);

// Parses |text| (strict JSON: no comments, no trailing commas); throws JsonDecodeError.
nlohmann::json parseJsonText(const std::string& path, const std::string& text);

// Pretty-printed with four spaces per level, UTF-8 (invalid sequences made U+FFFD).
std::string formatJson(const nlohmann::ordered_json& json);

// Replaces the file at |path| with |text|: written to a new file beside it with |mode|, then
// renamed over it, so the old file stays whole when anything fails. Creates missing folders.
// Throws JsonWriteError.
void replaceFile(const std::string& path, const std::string& text, mode_t mode);

constexpr mode_t kDefaultJsonFileMode = 0644;

template <typename T>
constexpr mode_t jsonFileMode()
{
    if constexpr (requires { T::kJsonFileMode; })
        return T::kJsonFileMode;
    else
        return kDefaultJsonFileMode;
}

} // namespace internal

// The record in the file at |path|, or nothing when the file cannot be opened. Keys the record
// does not declare are ignored. Content that does not decode throws JsonDecodeError.
template <typename T>
std::optional<T> readJsonFile(const std::string& path)
{
    std::optional<std::string> text = internal::readJsonText(path);
    if (!text)
        return std::nullopt;
    const nlohmann::json json = internal::parseJsonText(path, *text);
    T value;
    try
    {
        fromJson(json, &value);
    }
    catch (const JsonDecodeError& error)
    {
        throw JsonDecodeError(path + ": " + error.what());
    }
    return value;
}

// Writes |value| to |path| as pretty-printed JSON, creating missing folders. The file is replaced
// whole or not at all; a failure throws JsonWriteError.
template <typename T>
void writeJsonFile(const std::string& path, const T& value)
{
    internal::replaceFile(path, internal::formatJson(toJson(value)), internal::jsonFileMode<T>());
}

} // namespace updater::util

#endif // UPDATER_UTIL_JSON_FILE_H
