#ifndef UPDATER_COMMANDS_CHECK_UPDATE_H
#define UPDATER_COMMANDS_CHECK_UPDATE_H

#include "updater/commands/command.h"
#include "updater/data/distribution.h"
#include "updater/data/update_description.h"
#include "updater/http/http_client.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace updater::commands {

// check-update: compares the installed distribution (dist.json plus what lies in the application
// folder) with the one the update server offers for the same channel and, when an update is due,
// writes its plan (update.json) and the offered distribution (update-dist.json) into the update
// folder. Gives up with ERROR_DISTRIBUTION_INFO or ERROR_GET_UPDATE_INFO.
class CheckUpdate final : public Command
{
public:
    CheckUpdate();

    void run() override;

    const std::string& updateDir() const { return update_dir_; }

private:
    // A progress line, on the output and in the updater log.
    void log(std::string_view line) const;

    data::Distribution readUpdateDistributionInfo();
    std::optional<data::UpdateDescription> readUpdateInfo() const;
    std::string versionUrl() const;
    // Plans the update of |installed| to |offered| into update.json; false when it holds nothing.
    void planUpdate(const data::Distribution& installed, const data::Distribution& offered);

    std::string app_dir_;
    std::string update_dir_;
    std::string log_dir_;
    std::string update_url_;
    int32_t try_count_ = 3;
    bool ssl_cert_check_ = false;
    bool parts_check_ = false;
    std::string proxy_url_;
    std::string proxy_user_;
    std::string proxy_password_;

    CLI::Option* log_dir_option_;
    CLI::Option* proxy_url_option_;
    CLI::Option* proxy_user_option_;
    CLI::Option* proxy_password_option_;

    std::unique_ptr<http::HttpClient> client_;
    std::string mode_; // of the installed distribution
    int32_t attempt_ = 0;
};

} // namespace updater::commands

#endif // UPDATER_COMMANDS_CHECK_UPDATE_H
