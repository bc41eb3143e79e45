/*
 * Turns a Distribution into text and JSON and reads it from JSON. Reading goes through JsonFields,
 * whose getters throw on a missing or mistyped value; the nested files and parts are read by their
 * own fromJson(). Writing adds the keys in a fixed order, which ordered_json keeps in the output.
 */
#include "updater/data/distribution.h"

#include "updater/data/json_fields.h"
#include "updater/data/text_form.h"

namespace updater::data {

std::string toString(const Distribution& distribution)
{
    return "Distribution(required=" + boolToString(distribution.required) +
           ", mode=" + distribution.mode + ", versionName=" + distribution.version_name +
           ", versionCode=" + std::to_string(distribution.version_code) +
           ", files=" + listToString(distribution.files) +
           ", parts=" + listToString(distribution.parts) + ")";
}

// A throw midway leaves the fields before the failing one already overwritten.
void fromJson(const nlohmann::json& json, Distribution* distribution)
{
    const JsonFields fields(json, "Distribution");
    distribution->required = fields.boolean("required");
    distribution->mode = fields.text("mode");
    distribution->version_name = fields.text("version_name");
    distribution->version_code = fields.int32("version_code");
    distribution->files = fields.list<File>("files");
    // A key that is present but null still counts as present, so list() throws instead of giving
    // an empty list.
    distribution->parts =
        fields.has("parts") ? fields.list<PartsData>("parts") : std::vector<PartsData>();
}

nlohmann::ordered_json toJson(const Distribution& distribution)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["required"] = distribution.required;
    json["mode"] = distribution.mode;
    json["version_name"] = distribution.version_name;
    json["version_code"] = distribution.version_code;
    json["files"] = listToJson(distribution.files);
    if (!distribution.parts.empty())
        json["parts"] = listToJson(distribution.parts);
    return json;
}

} // namespace updater::data
