#ifndef UPDATER_DATA_DISTRIBUTION_H
#define UPDATER_DATA_DISTRIBUTION_H

#include "updater/data/file.h"
#include "updater/data/parts_data.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace updater::data {

// A distribution of the application: the installed one (dist.json) or one the update server
// offers (update-dist.json).
struct Distribution
{
    bool required = false;    // the update must be installed
    std::string mode;         // the channel; compared without regard to case
    std::string version_name; // the version as shown to people
    int32_t version_code = 0; // greater is newer
    std::vector<File> files;  // paths relative to the application folder
    std::vector<PartsData> parts;

    friend bool operator==(const Distribution&, const Distribution&) = default;
};

// "Distribution(required=..., mode=..., versionName=..., versionCode=..., files=[...],
// parts=[...])".
std::string toString(const Distribution& distribution);

// "parts" may be missing (an empty list) and is left out when empty.
void fromJson(const nlohmann::json& json, Distribution* distribution);
nlohmann::ordered_json toJson(const Distribution& distribution);

} // namespace updater::data

#endif // UPDATER_DATA_DISTRIBUTION_H
