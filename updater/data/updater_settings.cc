/*
 * Supplies the built-in server address and converts the updater's settings to text and JSON. Three
 * settings are optional in the file: the reader fills in their defaults and the writer leaves them
 * out again. Both sides must therefore use the same defaults.
 */
#include "updater/data/updater_settings.h"

#include "updater/data/json_fields.h"
#include "updater/data/text_form.h"

namespace updater::data {

namespace {

constexpr char kMaskedPassword[] = "***";

} // namespace

const std::string& defaultUpdateUrl()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. UpdaterSettings calls this from a member initializer.
    static const std::string url = ORVINTA_DEFAULT_UPDATE_URL;
    return url;
}

std::string toString(const UpdaterSettings& settings)
{
    // The mask tells whether a password is set but not its length; an empty one shows as nothing.
    return "UpdaterSettings(updateUrl=" + settings.update_url +
           ", tryCount=" + std::to_string(settings.try_count) +
           ", sslCertCheck=" + boolToString(settings.ssl_cert_check) +
           ", proxyUrl=" + settings.proxy_url + ", proxyUser=" + settings.proxy_user +
           ", proxyPassword=" + (settings.proxy_password.empty() ? "" : kMaskedPassword) +
           ", updateInterval=" + std::to_string(settings.update_interval) + ")";
}

void fromJson(const nlohmann::json& json, UpdaterSettings* settings)
{
    const JsonFields fields(json, "UpdaterSettings");
    settings->update_url =
        fields.has("update_url") ? fields.text("update_url") : defaultUpdateUrl();
    settings->try_count =
        fields.has("try_count") ? fields.int32("try_count") : UpdaterSettings::kDefaultTryCount;
    settings->ssl_cert_check = fields.boolean("ssl_cert_check");
    settings->proxy_url = fields.text("proxy_url");
    settings->proxy_user = fields.text("proxy_user");
    settings->proxy_password = fields.text("proxy_password");
    settings->update_interval = fields.has("update_interval")
                                    ? fields.int32("update_interval")
                                    : UpdaterSettings::kDefaultUpdateInterval;
}

nlohmann::ordered_json toJson(const UpdaterSettings& settings)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // A try_count of 3 is left out and read back as 3, while 5 is written. A default spelled out
    // in the file disappears on the next write.
    if (settings.update_url != defaultUpdateUrl())
        json["update_url"] = settings.update_url;
    if (settings.try_count != UpdaterSettings::kDefaultTryCount)
        json["try_count"] = settings.try_count;
    // These four are written even at their defaults, because fromJson reads them without asking
    // has() first.
    json["ssl_cert_check"] = settings.ssl_cert_check;
    json["proxy_url"] = settings.proxy_url;
    json["proxy_user"] = settings.proxy_user;
    json["proxy_password"] = settings.proxy_password;
    if (settings.update_interval != UpdaterSettings::kDefaultUpdateInterval)
        json["update_interval"] = settings.update_interval;
    return json;
}

} // namespace updater::data
