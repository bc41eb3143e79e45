#ifndef UPDATER_COMMANDS_DOWNLOAD_UPDATE_H
#define UPDATER_COMMANDS_DOWNLOAD_UPDATE_H

#include "updater/commands/command.h"
#include "updater/data/update_action.h"
#include "updater/http/http_client.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace updater::commands {

// download-update: fetches every file the plan (update.json) creates or replaces, checks each
// against its size and MD5, retries a file a bounded number of times, and moves the plan on to
// READY_FOR_INSTALL (or READY_PARTS_FOR_INSTALL). Gives up with ERROR_NO_UPDATE_CHECK or
// ERROR_DOWNLOAD_FILE.
class DownloadUpdate final : public Command
{
public:
    // (line, current attempt, try count as given).
    using ProgressCallback =
        std::function<void(const std::string& line, int32_t attempt, int32_t try_count)>;

    DownloadUpdate();

    void run() override;

    // Sees every progress line; the service sets it before run().
    void setProgressCallback(ProgressCallback callback) { progress_ = std::move(callback); }

    // True when the file at |local_path| has the size and the MD5 |action| names.
    bool checkFile(const std::string& local_path, const data::UpdateAction& action);

    const std::string& updateDir() const { return update_dir_; }

private:
    void log(const std::string& line);
    // The URL of the plan's file |path| (with '/' or '\' separators), each path segment
    // percent-encoded.
    std::string downloadUrl(const std::string& mode, const std::string& version,
                            const std::string& path) const;
    // One attempt at |url|, streamed into |local_path|; false on any failure, and as soon as
    // more than |planned_size| bytes arrive. What was written stays for the caller to remove.
    bool downloadAttempt(const std::string& url, const std::string& local_path,
                         const std::string& file_name, int64_t planned_size, int64_t* progress);

    std::string update_dir_;
    std::string update_url_;
    int32_t try_count_ = 3;
    std::string log_dir_;
    bool ssl_cert_check_ = false;
    std::string proxy_url_;
    std::string proxy_user_;
    std::string proxy_password_;
    std::string service_update_dir_;

    CLI::Option* log_dir_option_;
    CLI::Option* proxy_url_option_;
    CLI::Option* proxy_user_option_;
    CLI::Option* proxy_password_option_;
    CLI::Option* service_update_dir_option_;

    std::unique_ptr<http::HttpClient> client_;
    int32_t attempt_ = 0;
    ProgressCallback progress_;
};

} // namespace updater::commands

#endif // UPDATER_COMMANDS_DOWNLOAD_UPDATE_H
