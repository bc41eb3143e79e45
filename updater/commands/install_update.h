#ifndef UPDATER_COMMANDS_INSTALL_UPDATE_H
#define UPDATER_COMMANDS_INSTALL_UPDATE_H

#include "updater/commands/command.h"
#include "updater/commands/install_files.h"
#include "updater/data/distribution.h"
#include "updater/data/update_description.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace updater::commands {

class InstallJournal;

// install-update: backs up what the update overwrites or removes, stops the product's programs
// of this installation, waits for the desktop application to end, stages and checks the new
// files beside the installation, moves each into place by a rename under a journal on disk
// (install_journal.h), sets the removed ones aside, verifies the result, rolls back on failure,
// deletes the update folder and starts the application again. Ends normally after a rollback
// too; its result line tells which. An install of the same folder that was cut short earlier is
// finished or undone before anything else.
//
// It runs as the user's process (--isProcess) or inside the updater's service; in the service
// the application is started again in the login session of the client that asked for the
// install (setClientSession()), or, from a console, in the active one.
class InstallUpdate final : public Command
{
public:
    InstallUpdate();
    ~InstallUpdate() override;

    void run() override;

    // The login session of the service's client; the restarted application runs there.
    void setClientSession(uint32_t session_id) { client_session_ = session_id; }

    // What copyFile() wrote: its size and its MD5 digest (lower-case hexadecimal).
    struct CopiedContent
    {
        int64_t size = 0;
        std::string md5;
    };

    // Copies |source| to |target| (made with its folders when missing) in 64 KiB pieces; false
    // when either cannot be opened or a write fails (a full disk). With |copied|, the bytes
    // written are also measured and hashed on their way, so that a copy is checked without
    // reading it again.
    static bool copyFile(const std::string& source, const std::string& target,
                         CopiedContent* copied = nullptr);

    // True when |target| must be set aside as "<target>.old" before it is replaced or removed:
    // an existing file of the updater itself while it runs as a process. In the service such
    // files are replaced in place and noted (updaterFilesMet()).
    bool isNeedRenameToOld(const std::string& target);

    // Whether the install met files of the updater itself (read by the service afterwards).
    bool updaterFilesMet() const { return updater_files_met_; }

    // Asked before the first file is replaced: true gives the update up (rolled back) instead.
    // The service sets it; its sleep then also wakes early on a stop.
    void setStopRequested(std::function<bool()> stop_requested)
    {
        stop_requested_ = std::move(stop_requested);
    }

    // Replaces the pauses of the wait for the application (whole seconds).
    void setSleepForTesting(std::function<void(int32_t)> sleep) { sleep_ = std::move(sleep); }

private:
    // A progress line: on the output unless --silent, and in the updater log.
    void log(std::string_view line) const;

    bool backup();
    void stopProduct();
    bool install();
    bool verify();
    enum class RollbackResult
    {
        RESTORED,
        NO_PLAN,    // update.json is gone: nothing to roll back by
        COPY_FAILED // a file of the backup could not be put back
    };
    // Puts back what the backup holds.
    RollbackResult rollback(bool install_failed, bool verify_failed);
    void restart();
    void removeWaitScript() const;

    std::optional<data::UpdateDescription> readUpdateInfo() const;
    // False, after an ERROR line, when the file could not be written.
    bool writeUpdateInfo(const data::UpdateDescription& description) const;
    // The plan's paths as this system reads them; nothing (after an ERROR line) when one of them
    // could lead outside its folder.
    bool checkPlanPaths(const data::UpdateDescription& plan, const data::Distribution& dist);
    std::string sourceFolder() const;
    std::string backupFolder() const;
    // The updater's own state, which no update may take away: the installed version's record,
    // the settings, the log being written, the update and work folders.
    bool isOwnStateFile(const std::string& target_path) const;

    int32_t app_pid_ = 0;
    std::string app_dir_;
    std::string update_dir_;
    std::vector<std::string> app_args_;
    std::string log_dir_;
    std::string update_dir_for_download_;
    bool silent_ = false;
    bool is_process_ = false;
    bool with_runtime_ = false;

    CLI::Option* log_dir_option_;
    CLI::Option* update_dir_for_download_option_;

    bool stopping() const { return stop_requested_ && stop_requested_(); }

    std::function<void(int32_t)> sleep_;
    std::function<bool()> stop_requested_;
    std::optional<uint32_t> client_session_;
    bool updater_files_met_ = false;
    bool plan_refused_ = false;
    // The update folder as the install found it at its start (its links resolved, and which
    // folder it was): the install removes it at its end only while it is still that folder.
    std::string update_folder_;
    std::optional<install_files::FileId> update_folder_id_;
    // Removes the update folder the install used, if it is still that folder.
    void removeUpdateFolder();
    // The work list of the install on disk, once the install has begun.
    std::unique_ptr<InstallJournal> journal_;
    // A staged file as it was written, by its full target path: the verification takes its
    // digest instead of reading the file again while the file at the target is still that one
    // (the same inode, size and time of change of its content).
    struct StagedFile
    {
        dev_t device = 0;
        ino_t inode = 0;
        int64_t size = 0;
        int64_t modified_ns = 0;
        std::string md5;
    };
    std::unordered_map<std::string, StagedFile> staged_files_;
};

} // namespace updater::commands

#endif // UPDATER_COMMANDS_INSTALL_UPDATE_H
