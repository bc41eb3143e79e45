/*
 * Converts one planned file operation to readable text and to and from a JSON object. The reader
 * and the writer share the same four keys, so a key renamed in one must be renamed in the other,
 * or a written plan no longer reads back.
 */
#include "updater/data/update_action.h"

#include "updater/data/json_fields.h"

namespace updater::data {

std::string toString(const UpdateAction& action)
{
    return "UpdateAction(action=" + std::string(enums::name(action.action)) +
           ", path=" + action.path + ", size=" + std::to_string(action.size) +
           ", hash=" + action.hash + ")";
}

void fromJson(const nlohmann::json& json, UpdateAction* action)
{
    const JsonFields fields(json, "UpdateAction");
    action->action = fields.enumValue<enums::UpdateAction>("action");
    action->path = fields.text("path");
    action->size = fields.int64("size");
    action->hash = fields.text("hash");
}

nlohmann::ordered_json toJson(const UpdateAction& action)
{
    // An ordered_json object keeps insertion order, so the output lists the keys as they are
    // assigned here.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["action"] = enums::name(action.action);
    json["path"] = action.path;
    json["size"] = action.size;
    json["hash"] = action.hash;
    return json;
}

} // namespace updater::data
