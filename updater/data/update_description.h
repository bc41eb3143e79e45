#ifndef UPDATER_DATA_UPDATE_DESCRIPTION_H
#define UPDATER_DATA_UPDATE_DESCRIPTION_H

#include "updater/data/enums.h"
#include "updater/data/update_action.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace updater::data {

// The plan and the progress of one update (update.json).
struct UpdateDescription
{
    enums::UpdateState state = enums::UpdateState::READY_FOR_DOWNLOADING;
    std::string update_name; // versionName of the target distribution
    std::string mode;        // mode of the target distribution
    int32_t update_from = 0; // versionCode of the installed distribution
    int32_t update_to = 0;   // versionCode of the target distribution
    std::vector<UpdateAction> create;
    std::vector<UpdateAction> update;
    std::vector<UpdateAction> remove;

    friend bool operator==(const UpdateDescription&, const UpdateDescription&) = default;
};

// "UpdateDescription(state=..., updateName=..., ..., remove=[...])".
std::string toString(const UpdateDescription& description);

void fromJson(const nlohmann::json& json, UpdateDescription* description);
nlohmann::ordered_json toJson(const UpdateDescription& description);

} // namespace updater::data

#endif // UPDATER_DATA_UPDATE_DESCRIPTION_H
