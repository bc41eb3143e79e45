/*
 * Writes a File as text or JSON and reads it back through JsonFields, which makes all four keys
 * required and throws on a null or a value of another type.
 */
#include "updater/data/file.h"

#include "updater/data/json_fields.h"

namespace updater::data {

std::string toString(const File& file)
{
    return "File(path=" + file.path + ", size=" + std::to_string(file.size) +
           ", name=" + file.name + ", hash=" + file.hash + ")";
}

void fromJson(const nlohmann::json& json, File* file)
{
    const JsonFields fields(json, "File");
    file->path = fields.text("path");
    // Accepts any whole number that fits 64 bits, negative ones too.
    file->size = fields.int64("size");
    file->name = fields.text("name");
    file->hash = fields.text("hash");
}

nlohmann::ordered_json toJson(const File& file)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = file.path;
    json["size"] = file.size;
    json["name"] = file.name;
    json["hash"] = file.hash;
    return json;
}

} // namespace updater::data
