#ifndef UPDATER_SERVICE_UPDATE_SERVICE_H
#define UPDATER_SERVICE_UPDATE_SERVICE_H

#include "updater/commands/download_update.h"
#include "updater/data/update_description.h"
#include "updater/data/updater_settings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::service {

// What the update runner is doing.
enum class StateUpdate
{
    CLEAN,
    CHECK,
    DOWNLOAD,
    PREPARATION_INSTALL,
    INSTALL,
    NONE
};

std::string_view name(StateUpdate state);

// Runs the updater's commands inside the service's process, with the argument lists a command
// line would give them, and tells what it is doing. Folder arguments are Base64 and passed on
// unchanged.
//
// One lock serialises every operation, the service's clear and host-service operations
// included: a second caller waits for the first to end. The background loop takes it only when
// it is free (tryLock()), so that it runs only while nothing else does.
//
// The update operations never throw for a failed command or a bad result file: they log, set
// NONE and give their empty result. Any thread.
class UpdateService
{
public:
    struct CheckResult
    {
        std::optional<data::UpdateDescription> description;
        bool required = false;
    };

    // |settings_path| is read on every check and download.
    explicit UpdateService(std::string settings_path);

    StateUpdate state() const { return state_.load(); }

    CheckResult checkUpdate(const std::string& app_dir, const std::string& update_dir,
                            bool parts_check);
    std::optional<data::UpdateDescription> downloadUpdate(
        const std::string& update_dir, const std::string& download_dir,
        commands::DownloadUpdate::ProgressCallback progress);
    // False when the preparation failed.
    bool prepareInstallUpdate(const std::string& app_dir, const std::string& update_dir,
                              const std::vector<std::string>& app_args, bool with_runtime);
    // |client_session| is the login session in which the application is started again.
    void installUpdate(const std::string& app_dir, const std::string& pid,
                       const std::vector<std::string>& app_args, const std::string& local_dir,
                       const std::string& update_dir, const std::string& proj_dir,
                       const std::string& download_dir, bool with_runtime,
                       std::optional<uint32_t> client_session = std::nullopt);
    // These throw what their script commands throw.
    void installRemoteService(const std::string& proj_dir, const std::string& local_dir);
    void uninstallRemoteService(const std::string& proj_dir, const std::string& local_dir);
    void updateRemoteService(const std::string& proj_dir, const std::string& local_dir);
    void restartRemoteService(const std::string& proj_dir, const std::string& local_dir);
    // The clear request: CLEAN while clear-update runs; its failure is thrown.
    void clearUpdate(const std::string& app_dir);

    // The argument lists of the commands.
    static std::vector<std::string> checkArguments(const data::UpdaterSettings& settings,
                                                   const std::string& app_dir,
                                                   const std::string& update_dir, bool parts_check);
    static std::vector<std::string> downloadArguments(const data::UpdaterSettings& settings,
                                                      const std::string& update_dir,
                                                      const std::string& download_dir);
    static std::vector<std::string> prepareArguments(const std::string& app_dir,
                                                     const std::string& update_dir,
                                                     const std::vector<std::string>& app_args,
                                                     bool with_runtime);
    static std::vector<std::string> installArguments(const std::string& app_dir,
                                                     const std::string& pid,
                                                     const std::vector<std::string>& app_args,
                                                     const std::string& update_dir,
                                                     const std::string& download_dir,
                                                     bool with_runtime);

    // The background loop's turn: the lock when no operation runs, else an empty lock.
    std::unique_lock<std::recursive_mutex> tryLock();

    // The service stops: an installation still waiting for the application gives up and is
    // rolled back; one already replacing files is waited for. Later operations do nothing.
    void stop();
    bool stopping() const { return stopping_.load(); }

    // Where the commands' progress lines go (standard output unless set).
    void setOutput(std::ostream* output) { output_ = output; }

private:
    // The settings file's record; nothing when it is missing. Throws when it does not decode.
    std::optional<data::UpdaterSettings> readSettings() const;
    std::optional<data::UpdateDescription> readDescription(const std::string& update_dir) const;
    void sleepUnlessStopping(int32_t seconds);

    const std::string settings_path_;
    std::atomic<StateUpdate> state_{StateUpdate::NONE};
    std::recursive_mutex lock_;
    std::atomic<bool> stopping_{false};
    std::mutex stop_lock_;
    std::condition_variable stop_wake_;
    // install-update commands running (under stop_lock_).
    int installing_ = 0;
    std::ostream* output_;

    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;
};

} // namespace updater::service

#endif // UPDATER_SERVICE_UPDATE_SERVICE_H
