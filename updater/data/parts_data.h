#ifndef UPDATER_DATA_PARTS_DATA_H
#define UPDATER_DATA_PARTS_DATA_H

#include "updater/data/file.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace updater::data {

// An optional part of a distribution, living in a sub-folder of the application folder.
struct PartsData
{
    std::string path;        // the part's folder, relative to the application folder
    std::vector<File> files; // paths relative to the part's folder

    friend bool operator==(const PartsData&, const PartsData&) = default;
};

// "PartsData(path=..., files=[...])".
std::string toString(const PartsData& parts);

void fromJson(const nlohmann::json& json, PartsData* parts);
nlohmann::ordered_json toJson(const PartsData& parts);

} // namespace updater::data

#endif // UPDATER_DATA_PARTS_DATA_H
