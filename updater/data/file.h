#ifndef UPDATER_DATA_FILE_H
#define UPDATER_DATA_FILE_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace updater::data {

// One file of a distribution, or one file found on disk.
struct File
{
    std::string path; // relative to the folder the list describes
    int64_t size = 0;
    std::string name; // the last component of the path
    std::string hash; // MD5 of the content, 32 lower-case hexadecimal digits

    friend bool operator==(const File&, const File&) = default;
};

// "File(path=..., size=..., name=..., hash=...)".
std::string toString(const File& file);

void fromJson(const nlohmann::json& json, File* file);
nlohmann::ordered_json toJson(const File& file);

} // namespace updater::data

#endif // UPDATER_DATA_FILE_H
