/*
 * Writes a PartsData as text or JSON and reads it back, leaving each entry of its file list to
 * File's own functions.
 */
#include "updater/data/parts_data.h"

#include "updater/data/json_fields.h"
#include "updater/data/text_form.h"

namespace updater::data {

std::string toString(const PartsData& parts)
{
    return "PartsData(path=" + parts.path + ", files=" + listToString(parts.files) + ")";
}

void fromJson(const nlohmann::json& json, PartsData* parts)
{
    const JsonFields fields(json, "PartsData");
    parts->path = fields.text("path");
    // Required even for a part without files, which is written with an empty list.
    parts->files = fields.list<File>("files");
}

nlohmann::ordered_json toJson(const PartsData& parts)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = parts.path;
    json["files"] = listToJson(parts.files);
    return json;
}

} // namespace updater::data
