/*
 * Converts a whole update plan to text and to and from JSON. Each direction covers the same eight
 * fields: the state, two names, two version numbers and three lists of file operations. The lists
 * go through shared list helpers, so this code holds no loops of its own.
 */
#include "updater/data/update_description.h"

#include "updater/data/json_fields.h"
#include "updater/data/text_form.h"

namespace updater::data {

std::string toString(const UpdateDescription& description)
{
    // listToString finds UpdateAction's toString by argument-dependent lookup. An empty list shows
    // as "[]", so a plan that removes one file reads create=[], update=[],
    // remove=[UpdateAction(...)].
    return "UpdateDescription(state=" + std::string(enums::name(description.state)) +
           ", updateName=" + description.update_name + ", mode=" + description.mode +
           ", updateFrom=" + std::to_string(description.update_from) +
           ", updateTo=" + std::to_string(description.update_to) +
           ", create=" + listToString(description.create) +
           ", update=" + listToString(description.update) +
           ", remove=" + listToString(description.remove) + ")";
}

void fromJson(const nlohmann::json& json, UpdateDescription* description)
{
    const JsonFields fields(json, "UpdateDescription");
    description->state = fields.enumValue<enums::UpdateState>("state");
    description->update_name = fields.text("updateName");
    description->mode = fields.text("mode");
    description->update_from = fields.int32("updateFrom");
    description->update_to = fields.int32("updateTo");
    description->create = fields.list<UpdateAction>("create");
    description->update = fields.list<UpdateAction>("update");
    description->remove = fields.list<UpdateAction>("remove");
}

nlohmann::ordered_json toJson(const UpdateDescription& description)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // The state is stored by name, not by number, and fromJson turns the name back into the enum
    // value.
    json["state"] = enums::name(description.state);
    json["updateName"] = description.update_name;
    json["mode"] = description.mode;
    json["updateFrom"] = description.update_from;
    json["updateTo"] = description.update_to;
    json["create"] = listToJson(description.create);
    json["update"] = listToJson(description.update);
    json["remove"] = listToJson(description.remove);
    return json;
}

} // namespace updater::data
