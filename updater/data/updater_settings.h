#ifndef UPDATER_DATA_UPDATER_SETTINGS_H
#define UPDATER_DATA_UPDATER_SETTINGS_H

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace updater::data {

// The update server's built-in address: an HTTPS URL whose path is "/desktop"; the host is a
// build setting.
const std::string& defaultUpdateUrl();

// Settings of the updater's service (updater-settings.json). A default-made value is what a
// fresh settings file holds: every default, the certificate check on, no proxy.
struct UpdaterSettings
{
    // The file holds the proxy password.
    static constexpr mode_t kJsonFileMode = 0600;
    static constexpr int32_t kDefaultTryCount = 3;
    static constexpr int32_t kDefaultUpdateInterval = 60;

    std::string update_url = defaultUpdateUrl();
    int32_t try_count = kDefaultTryCount; // attempts per request
    bool ssl_cert_check = true;           // verify the server's certificate
    std::string proxy_url;                // empty for none
    std::string proxy_user;
    std::string proxy_password;
    int32_t update_interval = kDefaultUpdateInterval; // minutes between background checks

    friend bool operator==(const UpdaterSettings&, const UpdaterSettings&) = default;
};

// "UpdaterSettings(updateUrl=..., ..., updateInterval=...)"; a password that is set shows as
// "***".
std::string toString(const UpdaterSettings& settings);

// "update_url", "try_count" and "update_interval" may be missing and are left out when they hold
// their defaults.
void fromJson(const nlohmann::json& json, UpdaterSettings* settings);
nlohmann::ordered_json toJson(const UpdaterSettings& settings);

} // namespace updater::data

#endif // UPDATER_DATA_UPDATER_SETTINGS_H
