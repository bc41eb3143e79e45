#ifndef UPDATER_DATA_UPDATE_ACTION_H
#define UPDATER_DATA_UPDATE_ACTION_H

#include "updater/data/enums.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace updater::data {

// One planned file operation of an update.
struct UpdateAction
{
    enums::UpdateAction action = enums::UpdateAction::CREATE;
    std::string path; // relative to the application folder
    int64_t size = 0; // of the new file; of the old one for REMOVE
    std::string hash; // MD5 as in File; of the old file for REMOVE

    friend bool operator==(const UpdateAction&, const UpdateAction&) = default;
};

// "UpdateAction(action=..., path=..., size=..., hash=...)".
std::string toString(const UpdateAction& action);

void fromJson(const nlohmann::json& json, UpdateAction* action);
nlohmann::ordered_json toJson(const UpdateAction& action);

} // namespace updater::data

#endif // UPDATER_DATA_UPDATE_ACTION_H
