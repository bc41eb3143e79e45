#include "updater/commands/install_update.h"

#include "base/win/login_session_win.h"
#include "native/context_platform.h"
#include "native/directory.h"
#include "native/file.h"
#include "native/path.h"
#include "updater/commands/install_files.h"
#include "updater/commands/install_journal.h"
#include "updater/commands/launcher.h"
#include "updater/commands/prepare_install_update.h"
#include "updater/commands/update_paths.h"
#include "updater/data/distribution_content.h"
#include "updater/util/json_file.h"
#include "updater/util/logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <unordered_set>

namespace updater::commands {

namespace {

// The modification time of |status| in nanoseconds.
int64_t modifiedNs(const struct stat& status)
{
    constexpr int64_t kNsPerSecond = 1'000'000'000;
    return static_cast<int64_t>(status.st_mtim.tv_sec) * kNsPerSecond + status.st_mtim.tv_nsec;
}

using data::enums::UpdateState;

constexpr char kBackupFolder[] = "backup";
constexpr char kOldSuffix[] = ".old";
constexpr size_t kCopyPiece = 65536;
constexpr int32_t kWaitSeconds = 2;
constexpr int32_t kSettleSeconds = 1;
// The updater's own state in the installation folder: the record of the installed version. The
// check for updates fails without it, so no update may take it away.
constexpr char kInstalledDistFile[] = "dist.json";
// The service's settings, wherever a file list may name them.
constexpr char kSettingsFile[] = "updater-settings.json";
// The wait script that prepare-install-update leaves in the installation folder.
constexpr char kWaitScript[] = "run.bat";

// The product's programs that must not run while their files are replaced.
constexpr std::array<const char*, 4> kProductProcesses = {"Skevi.exe", "Dorsk.exe", "Grunvel.exe",
                                                          "Pallik.exe"};
// Name parts of the updater's own files.
constexpr std::array<const char*, 3> kUpdaterFileParts = {"updater", "libcurl", "vcruntime140"};

// Options of the Java virtual machine: a client of the service may not pass them to an
// application that the service starts in somebody's session.
constexpr std::array<std::string_view, 2> kVirtualMachinePrefixes = {"-D", "-X"};

constexpr char kInstallFailedRollbackOk[] =
    "ERROR | Install failed, rollback OK, check disk space or permissions";
constexpr char kInstallAndRollbackFailed[] =
    "ERROR | Install and rollback failed, check disk space or permissions";

std::string lowerCase(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string fullPath(const std::string& path)
{
    return native::Path(path).fullPath();
}

bool exists(const std::string& path)
{
    return native::PathPlatform::exist(fullPath(path));
}

// Whether anything (a link included) lies at |path|.
bool present(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// True when |path| is |folder| or lies below it (both full paths).
bool within(const std::string& path, const std::string& folder)
{
    return !folder.empty() &&
           (path == folder || (path.starts_with(folder) && path[folder.size()] == '/'));
}

// True when the files at |a| and |b| hold the same bytes.
bool sameContent(const std::string& a, const std::string& b)
{
    native::files::File first(a);
    native::files::File second(b);
    std::error_code error;
    if (std::filesystem::file_size(a, error) != std::filesystem::file_size(b, error) || error)
        return false;
    if (!first.open("rb") || !second.open("rb"))
        return false;
    // An empty digest is a failed read, never a match.
    const std::string digest = first.md5();
    return !digest.empty() && digest == second.md5();
}

} // namespace

InstallUpdate::InstallUpdate() : Command("install-update", "Install downloaded update")
{
    // "-h" names an option of this command; only "--help" asks for help.
    set_help_flag("--help", "Show this message and exit");
    add_option("-p,--appPid", app_pid_, "App process PID")->required();
    addBase64Option("-a,--appDir", &app_dir_, "Application installation dir")->required();
    addBase64Option("-i,--updateDir", &update_dir_, "Directory with downloaded update")->required();
    addApplicationArguments(&app_args_);
    log_dir_option_ = addBase64Option("-l,--logDir", &log_dir_, "Directory for update log");
    update_dir_for_download_option_ =
        addBase64Option("-h,--updateDirForDownload", &update_dir_for_download_,
                        "Directory for background service update download");
    add_flag("-s,--silent", silent_, "Run silent");
    add_flag("-e,--isProcess", is_process_, "Run updater as process");
    add_flag("-r,--withRuntime", with_runtime_,
             "If flag is set then installation process will be do on runtime without waiting for "
             "an exit the application");
    sleep_ = &native::ContextPlatform::sleep;
}

InstallUpdate::~InstallUpdate() = default;

void InstallUpdate::log(std::string_view line) const
{
    if (!silent_)
        print(line);
    util::Logger::log(line);
}

// static
bool InstallUpdate::copyFile(const std::string& source, const std::string& target,
                             CopiedContent* copied)
{
    native::files::File from(source);
    if (!from.open("rb"))
        return false;
    native::files::File to(target);
    if (!native::PathPlatform::exist(to.path().fullPath()))
        install_files::makeFolders(to.path().parent());
    install_files::beforeChange();
    if (!to.open("wb+"))
        return false;

    const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(kCopyPiece);
    std::optional<native::files::Md5> digest;
    if (copied)
        digest.emplace();
    int64_t size = 0;
    for (;;)
    {
        const size_t read = from.platform().read({buffer.get(), kCopyPiece});
        if (read == 0)
            break;
        if (!to.platform().write({buffer.get(), read}))
            return false;
        if (digest)
            digest->add({buffer.get(), read});
        size += static_cast<int64_t>(read);
    }
    // A read error ends the loop as the end of the file does: the copy would be cut short.
    if (from.platform().readFailed())
        return false;
    if (copied)
    {
        copied->size = size;
        copied->md5 = digest->hex();
    }
    return true;
}

bool InstallUpdate::isNeedRenameToOld(const std::string& target)
{
    const std::string name = lowerCase(native::Path(target).name());
    const bool updater_file =
        std::any_of(kUpdaterFileParts.begin(), kUpdaterFileParts.end(),
                    [&](const char* part) { return name.find(part) != std::string::npos; });
    if (!updater_file)
        return false;
    if (!is_process_)
    {
        updater_files_met_ = true;
        return false;
    }
    return exists(target);
}

std::string InstallUpdate::sourceFolder() const
{
    return update_dir_for_download_option_->count() > 0 ? update_dir_for_download_ : update_dir_;
}

std::string InstallUpdate::backupFolder() const
{
    return native::Path::join(update_dir_, kBackupFolder);
}

std::optional<data::UpdateDescription> InstallUpdate::readUpdateInfo() const
{
    std::optional<data::UpdateDescription> plan = util::readJsonFile<data::UpdateDescription>(
        native::Path::join(update_dir_, kUpdateInfoFile));
    // Unsafe paths stay as they are; every join below checks them again.
    if (plan)
    {
        data::UpdateDescription local = *plan;
        if (!normaliseDescriptionPaths(&local))
            return local;
    }
    return plan;
}

bool InstallUpdate::writeUpdateInfo(const data::UpdateDescription& description) const
{
    try
    {
        install_files::beforeChange();
        util::writeJsonFile(native::Path::join(update_dir_, kUpdateInfoFile), description);
        return true;
    }
    catch (const util::JsonWriteError& error)
    {
        log("ERROR | " + messageOf(error));
        return false;
    }
}

bool InstallUpdate::checkPlanPaths(const data::UpdateDescription& plan,
                                   const data::Distribution& dist)
{
    std::optional<std::string> bad;
    data::UpdateDescription local_plan = plan;
    data::Distribution local_dist = dist;
    bad = normaliseDescriptionPaths(&local_plan);
    if (!bad)
        bad = normaliseDistributionPaths(&local_dist);
    const PathsBelow installed(app_dir_);
    const PathsBelow source(native::Path::join(sourceFolder(), local_plan.update_name));
    const PathsBelow backup_folder(backupFolder());
    const auto check = [&](const PathsBelow& base, const std::string& path) {
        if (!bad && !base.holds(path))
            bad = path;
    };
    // The install's work folder is its own: no file of an update lies there.
    const std::string work_prefix = std::string(InstallJournal::kWorkFolder) + "/";
    const auto checkInstalled = [&](const std::string& path) {
        check(installed, path);
        if (!bad && (path == InstallJournal::kWorkFolder || path.starts_with(work_prefix)))
            bad = path;
    };
    if (!bad && !staysBelow(sourceFolder(), local_plan.update_name, true))
        bad = local_plan.update_name;
    for (const auto* actions : {&local_plan.create, &local_plan.update, &local_plan.remove})
    {
        for (const data::UpdateAction& action : *actions)
        {
            checkInstalled(action.path);
            if (action.action != data::enums::UpdateAction::REMOVE || actions != &local_plan.remove)
                check(source, action.path);
            check(backup_folder, action.path);
        }
    }
    for (const data::File& file : local_dist.files)
        checkInstalled(file.path);
    if (!bad)
        return true;
    plan_refused_ = true;
    log("ERROR | Invalid path in update info: " + *bad);
    return false;
}

bool InstallUpdate::backup()
{
    const std::string dist_path = native::Path::join(update_dir_, kUpdateDistFile);
    std::optional<data::Distribution> dist = util::readJsonFile<data::Distribution>(dist_path);
    std::optional<data::UpdateDescription> plan = util::readJsonFile<data::UpdateDescription>(
        native::Path::join(update_dir_, kUpdateInfoFile));
    if (!plan)
    {
        util::Logger::log("File update.json was not found, backup failed");
        return false;
    }
    if (!dist)
    {
        util::Logger::log("File dist.json was not found, backup failed");
        return false;
    }
    if (!checkPlanPaths(*plan, *dist))
        return false;
    if (plan->state != UpdateState::READY_FOR_INSTALL &&
        plan->state != UpdateState::READY_PARTS_FOR_INSTALL)
    {
        util::Logger::log("UpdateInfo state == " + std::string(data::enums::name(plan->state)) +
                          ", backup failed");
        return false;
    }

    plan->state = UpdateState::BACKUP;
    if (!writeUpdateInfo(*plan))
        return false;
    normaliseDescriptionPaths(&*plan);
    normaliseDistributionPaths(&*dist);
    if (!exists(backupFolder()))
        install_files::makeFolder(fullPath(backupFolder()));

    std::vector<data::File> candidates = dist->files;
    std::vector<data::File> on_disk = data::readDistributionContent(app_dir_);
    candidates.insert(candidates.end(), std::make_move_iterator(on_disk.begin()),
                      std::make_move_iterator(on_disk.end()));

    // Looked up once per action: a linear search per action grows with the square of the files.
    std::unordered_set<std::string> listed;
    listed.reserve(candidates.size());
    for (const data::File& file : candidates)
        listed.insert(file.path);

    for (const auto* actions : {&plan->update, &plan->remove})
    {
        for (const data::UpdateAction& action : *actions)
        {
            if (!listed.contains(action.path))
                continue;
            const std::string source = native::Path::join(app_dir_, action.path);
            const std::string target = native::Path::join(backupFolder(), action.path);
            if (!copyFile(source, target))
            {
                // What reached the backup of this file is not the file: a rollback must never
                // put it back.
                install_files::unlink(fullPath(target));
                log("STATE | BACKUP | Failed to copy file from " + source + " to " + target);
                return false;
            }
            log("STATE | BACKUP | Success to copy file from " + source + " to " + target);
            installKillPoint("backup");
        }
    }
    return true;
}

void InstallUpdate::stopProduct()
{
    for (const char* name : kProductProcesses)
    {
        try
        {
            // Only this installation's programs: the same program of another installation or
            // another user keeps its sessions.
            std::vector<native::ContextPlatform::ProcessElsewhere> elsewhere;
            native::ContextPlatform::killInstalledProcesses(name, fullPath(app_dir_), &elsewhere);
            for (const native::ContextPlatform::ProcessElsewhere& process : elsewhere)
            {
                util::Logger::log("Left running, not of this installation: " + process.program +
                                  " (process " + std::to_string(process.pid) + ")");
            }
        }
        catch (const std::bad_alloc& error)
        {
            log("ERROR | " + messageOf(error));
            throw ErrorCodeException(data::enums::ErrorCode::ERROR_INSTALL_FAILED);
        }
        catch (const std::exception& error)
        {
            log("ERROR | " + messageOf(error));
        }
    }
}

bool InstallUpdate::isOwnStateFile(const std::string& target_path) const
{
    const native::Path path(target_path);
    if (path.name() == kSettingsFile)
        return true;
    if (path.name() == kInstalledDistFile && path.parent() == fullPath(app_dir_))
        return true;
    const native::Path log_file = util::Logger::logFile();
    if (!log_file.fullPath().empty() && log_file.fullPath() == target_path)
        return true;
    return within(target_path, fullPath(update_dir_)) ||
           within(target_path, fullPath(sourceFolder())) ||
           within(target_path, fullPath(InstallJournal(app_dir_).workFolder()));
}

bool InstallUpdate::install()
{
    if (plan_refused_)
        return false;
    std::optional<data::UpdateDescription> plan = readUpdateInfo();
    if (!plan || plan->state != UpdateState::BACKUP)
        return false;
    plan->state = UpdateState::INSTALLING;
    if (!writeUpdateInfo(*plan))
        return false;
    installKillPoint("installing");

    journal_ = std::make_unique<InstallJournal>(fullPath(app_dir_));
    if (!journal_->prepare())
    {
        // Another install of this folder may hold it: its journal is none of ours.
        log("ERROR | Cannot make the work folder " + journal_->workFolder());
        journal_.reset();
        return false;
    }

    // Every new file is staged beside the installation and checked against the plan before
    // anything installed is touched.
    const std::string source_root = native::Path::join(sourceFolder(), plan->update_name);
    const PathsBelow installed(app_dir_);
    const PathsBelow downloaded(source_root);
    std::vector<InstallStep> steps;
    std::vector<std::string> sources; // per step: the downloaded file, for the progress lines
    std::set<std::string> planned_folders;
    const auto addStep = [&](InstallStep step, std::string source) {
        steps.push_back(std::move(step));
        sources.push_back(std::move(source));
    };
    // Where an installed file goes aside: the updater's own files while it runs as a process
    // beside themselves as "<name>.old" (where clear-update finds them), anything else into the
    // work folder.
    const auto savedFor = [&](const std::string& target, const std::string& path) {
        if (!isNeedRenameToOld(target))
            return InstallJournal::savedPath(path);
        // An older "<name>.old" is replaced anyway; gone now, it can never be taken for the
        // file that this install sets aside.
        install_files::unlink(fullPath(target) + kOldSuffix);
        return path + kOldSuffix;
    };

    for (const auto* actions : {&plan->create, &plan->update})
    {
        for (const data::UpdateAction& action : *actions)
        {
            const std::optional<std::string> target = installed.join(action.path);
            const std::optional<std::string> source = downloaded.join(action.path);
            if (!target || !source)
                return false;
            const std::string target_path = fullPath(*target);
            const std::string staged = InstallJournal::stagedPath(action.path);
            const std::string staged_path = native::Path::join(fullPath(app_dir_), staged);
            CopiedContent copied;
            if (!copyFile(*source, staged_path, &copied))
            {
                log("STATE | COPY | Failed to copy file from " + *source + " to " + target_path);
                return false;
            }
            // The bytes staged, as they were written: the update names their size and digest.
            if (copied.size != action.size || copied.md5 != action.hash)
            {
                util::Logger::log("The downloaded file " + *source +
                                  " is not the one the update names: its size or digest differs");
                log("STATE | COPY | Failed to copy file from " + *source + " to " + target_path);
                return false;
            }
            const std::string staged_md5 = copied.md5;
            struct stat status;
            if (stat(staged_path.c_str(), &status) == 0)
            {
                staged_files_[target_path] = {status.st_dev, status.st_ino, copied.size,
                                              modifiedNs(status), std::move(copied.md5)};
            }
            installKillPoint("staged");

            // The folders that the file needs and that do not exist yet, outermost first.
            std::vector<std::string> folders;
            const std::string root = fullPath(app_dir_);
            for (std::string folder = native::Path(target_path).parent();
                 folder.size() > root.size() && folder.starts_with(root) && !present(folder);
                 folder = native::Path(folder).parent())
            {
                folders.push_back(folder);
            }
            for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
            {
                if (planned_folders.insert(*folder).second)
                    addStep({InstallStep::Kind::FOLDER,
                             folder->substr(root.size() + 1),
                             {},
                             {},
                             {},
                             false},
                            {});
            }
            addStep({InstallStep::Kind::REPLACE, action.path, savedFor(*target, action.path),
                     staged, staged_md5, present(target_path)},
                    *source);
        }
    }

    for (const data::UpdateAction& action : plan->remove)
    {
        const std::optional<std::string> target = installed.join(action.path);
        if (!target)
            return false;
        if (isOwnStateFile(fullPath(*target)))
        {
            // Whatever the file list says: without them the updater's next run fails.
            util::Logger::log("Kept the updater's own file " + fullPath(*target));
            continue;
        }
        addStep(
            {InstallStep::Kind::DROP, action.path, savedFor(*target, action.path), {}, {}, false},
            {});
    }

    if (!journal_->begin(fullPath(update_dir_), steps))
    {
        log("ERROR | Cannot write the install journal " + journal_->journalPath());
        return false;
    }
    installKillPoint("journal");

    // Each installed file goes aside and its new one takes its place, by renames.
    const std::string root = fullPath(app_dir_);
    for (size_t i = 0; i < steps.size(); ++i)
    {
        const InstallStep& step = steps[i];
        const std::string target_path = native::Path::join(root, step.target);
        const std::string saved_path = native::Path::join(root, step.saved);
        switch (step.kind)
        {
            case InstallStep::Kind::FOLDER:
                if (!install_files::makeFolder(target_path))
                {
                    log("ERROR | Cannot make the folder " + target_path);
                    return false;
                }
                break;
            case InstallStep::Kind::REPLACE:
                if (present(target_path))
                {
                    if (!install_files::makeFolders(native::Path(saved_path).parent()) ||
                        !install_files::rename(target_path, saved_path))
                    {
                        log("STATE | COPY | Failed to copy file from " + sources[i] + " to " +
                            target_path);
                        return false;
                    }
                    installKillPoint("aside");
                }
                if (!install_files::rename(native::Path::join(root, step.staged), target_path))
                {
                    log("STATE | COPY | Failed to copy file from " + sources[i] + " to " +
                        target_path);
                    return false;
                }
                log("STATE | COPY | Success to copy file from " + sources[i] + " to " +
                    target_path);
                installKillPoint("placed");
                break;
            case InstallStep::Kind::DROP:
            {
                if (!present(target_path))
                    break;
                const bool moved = install_files::makeFolders(native::Path(saved_path).parent()) &&
                                   install_files::rename(target_path, saved_path);
                // The updater's own files only go aside, without a line.
                if (step.saved == step.target + kOldSuffix)
                    break;
                if (moved)
                    log("STATE | REMOVED | Success to remove file " + target_path);
                else
                    log("STATE | REMOVED | Failed to remove file " + target_path);
                installKillPoint("removed");
                break;
            }
        }
    }
    if (!journal_->markCommitted())
    {
        log("ERROR | Cannot write the install journal " + journal_->journalPath());
        return false;
    }
    installKillPoint("committed");

    // The removed files lie in the work folder until the install is over.
    for (const data::UpdateAction& action : plan->remove)
    {
        if (const std::optional<std::string> target = installed.join(action.path))
            util::Logger::log("Removed file " + fullPath(*target));
    }
    return true;
}

bool InstallUpdate::verify()
{
    log("STATE | VERIFY | Verify distribution...");
    const std::string dist_path = native::Path::join(update_dir_, kUpdateDistFile);
    std::optional<data::Distribution> dist = util::readJsonFile<data::Distribution>(dist_path);
    if (!dist)
    {
        util::Logger::log("File " + dist_path + " was not found or is null");
        return false;
    }
    if (with_runtime_)
    {
        util::Logger::log("Parts are being installed, file verification is skipped");
        return true;
    }
    if (plan_refused_)
        return false;
    const PathsBelow installed(app_dir_);
    for (data::File& file : dist->files)
    {
        const std::optional<std::string> target = installed.join(localPath(file.path));
        if (!target)
            return false;
        const std::string target_path = fullPath(*target);
        std::string hash;
        struct stat status;
        const auto staged = staged_files_.find(target_path);
        if (staged != staged_files_.end() && stat(target_path.c_str(), &status) == 0 &&
            S_ISREG(status.st_mode) && status.st_dev == staged->second.device &&
            status.st_ino == staged->second.inode && status.st_size == staged->second.size &&
            modifiedNs(status) == staged->second.modified_ns)
        {
            hash = staged->second.md5;
        }
        else
        {
            native::files::File on_disk(target_path);
            if (!on_disk.open("rb"))
                return false;
            hash = on_disk.md5();
            on_disk.close();
        }
        if (hash.empty() || hash != file.hash)
        {
            log("STATE | VERIFY | File " + target_path + " failed verification");
            return false;
        }
    }
    return true;
}

InstallUpdate::RollbackResult InstallUpdate::rollback(bool install_failed, bool verify_failed)
{
    if (install_failed)
        log("STATE | ROLLBACK | Install finished with errors, rollback...");
    if (verify_failed)
        log("STATE | ROLLBACK | Verify finished with errors, rollback...");

    // The installed files are put back by undoing the renames, in reverse order, whether or not
    // the plan can still be read: nothing is copied over them again.
    bool restored = true;
    std::vector<std::string> removed;
    if (journal_ && journal_->exists())
    {
        journal_->markRollback();
        installKillPoint("rollback");
        restored = journal_->undo(&removed);
    }

    std::optional<data::UpdateDescription> plan = readUpdateInfo();
    if (!plan)
    {
        if (restored && journal_)
            journal_->finish();
        return RollbackResult::NO_PLAN;
    }

    // A refused plan touched nothing, so nothing of it is taken away either.
    const std::vector<data::UpdateAction> no_actions;
    const PathsBelow installed(app_dir_);
    for (const data::UpdateAction& action : plan_refused_ ? no_actions : plan->create)
    {
        const std::optional<std::string> target = installed.join(action.path);
        if (!target)
            continue;
        const std::string target_path = fullPath(*target);
        // Only a file that this install put there is taken away.
        if (std::find(removed.begin(), removed.end(), action.path) != removed.end())
            log("STATE | ROLLBACK | Success to remove file " + target_path);
        else
            log("STATE | ROLLBACK | Failed to remove file " + target_path);
    }

    // The backup says what the installation must hold again; each file is checked against it.
    const std::vector<data::File> saved = data::readDistributionContent(backupFolder());
    log("STATE | ROLLBACK | Count files for rollback: " + std::to_string(saved.size()));
    for (const data::File& file : saved)
    {
        const std::string source = fullPath(native::Path::join(backupFolder(), file.path));
        const std::string target = fullPath(native::Path::join(app_dir_, file.path));
        if (!native::PathPlatform::exist(source))
        {
            log("STATE | ROLLBACK | file " + source + " is not exists");
            continue;
        }
        if (sameContent(source, target))
        {
            log("STATE | ROLLBACK | Success to copy file from " + source + " to " + target);
        }
        else
        {
            log("STATE | ROLLBACK | Failed to copy file from " + source + " to " + target);
            restored = false;
        }
    }

    if (restored)
    {
        if (journal_)
            journal_->finish();
        install_files::removeTree(fullPath(backupFolder()));
    }
    // Once rolled back, nothing may install over this backup again.
    plan->state = UpdateState::ROLLBACKED;
    writeUpdateInfo(*plan);
    return restored ? RollbackResult::RESTORED : RollbackResult::COPY_FAILED;
}

void InstallUpdate::removeWaitScript() const
{
    // The wait script of prepare-install-update deletes itself once the update folder is gone;
    // nothing here runs it, so the install takes its place at that step. Only the script as
    // written is removed: a file of that name with anything else in it is not ours.
    const std::string path = native::Path::join(app_dir_, kWaitScript);
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return;
    const std::string content{std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>()};
    file.close();
    if (content == PrepareInstallUpdate::scriptText() && install_files::unlink(fullPath(path)))
        util::Logger::log("Removed the wait script " + fullPath(path));
}

void InstallUpdate::restart()
{
    log("STATE | RESTART | Restarting...");
    std::vector<std::string> arguments;
    for (const std::string& argument : app_args_)
    {
        const bool machine_option = std::any_of(
            kVirtualMachinePrefixes.begin(), kVirtualMachinePrefixes.end(),
            [&](std::string_view prefix) { return argument.starts_with(prefix); });
        if (!is_process_ && machine_option)
        {
            util::Logger::log("Dropped an application argument of the virtual machine: " + argument);
            continue;
        }
        arguments.push_back(argument);
    }
    // The service starts the application where its client is, never where --appPid says.
    const std::optional<uint32_t> session = is_process_ ? std::nullopt : client_session_;
    if (!is_process_)
    {
        // A login session here may have no user at all (a machine without anyone logged on at
        // its console): there is nobody to start the application for, and no user's token to
        // ask for.
        base::win::LoginSession login;
        const uint32_t session_id = session ? *session : base::win::activeConsoleSessionId();
        if (!base::win::queryLoginSession(session_id, &login) ||
            login.uid == static_cast<uid_t>(-1))
        {
            util::Logger::log(
                "No user is logged on in the session to start the application in; "
                "it is not started");
            return;
        }
    }
    native::ContextPlatform::runProcess(session, launcherPath(app_dir_), is_process_, arguments,
                                        [this](const std::string& line) { log(line); });
}

void InstallUpdate::removeUpdateFolder()
{
    if (!update_folder_id_)
    {
        util::Logger::log("The update folder " + fullPath(update_dir_) +
                          " was not found at the start of the install; nothing is removed");
        return;
    }
    removeUpdateFolderIfSame(update_folder_, *update_folder_id_, fullPath(app_dir_));
}

void InstallUpdate::run()
{
    if (log_dir_option_->count() > 0)
        util::Logger::setLogPath(log_dir_);
    // An earlier install of this folder that was cut short is finished or undone first.
    recoverInterruptedInstall(fullPath(app_dir_));
    {
        std::error_code error;
        update_folder_ = std::filesystem::canonical(fullPath(update_dir_), error).string();
        update_folder_id_ = error ? std::nullopt : install_files::idOf(update_folder_);
    }

    // Phase 1: backup.
    log("BEGIN | Updater start work");
    log("STATE | BACKUP | Backup files...");
    const bool backed_up = backup();

    // Phase 2: stop the product.
    if (backed_up)
    {
        stopProduct();
    }
    else
    {
        log("STATE | BACKUP | Backup files finish failed, rollbacked");
        if (std::optional<data::UpdateDescription> plan = readUpdateInfo())
        {
            plan->state = UpdateState::ROLLBACKED;
            writeUpdateInfo(*plan);
        }
    }

    // Phase 3: wait for the application.
    log("STATE | INSTALL | Installing update...");
    std::optional<uint32_t> app_session;
    uint32_t session_id = 0;
    if (base::win::processIdToSessionId(app_pid_, &session_id))
        app_session = session_id;
    log("Session ID: " + (app_session ? std::to_string(*app_session) : std::string("null")));
    if (!with_runtime_)
    {
        if (app_pid_ != 0)
        {
            log("STATE | WAITING | Waiting app closes...");
            while (native::ContextPlatform::isProcessAlive(app_pid_) && !stopping())
            {
                log("STATE | INFO | Waiting...");
                sleep_(kWaitSeconds);
            }
        }
        if (!stopping())
            sleep_(kSettleSeconds);
    }

    // A service stop while nothing has been copied yet: the update is given up and put back.
    if (stopping())
    {
        log("STATE | INSTALL | The service is stopping, the update is not installed");
        rollback(true, false);
        log(kInstallFailedRollbackOk);
        removeUpdateFolder();
        return;
    }

    // Phases 4 to 6: install, verify, roll back.
    const bool installed = install();
    const bool verified = verify();
    installKillPoint("verified");
    bool keep_update_folder = false;
    std::string result = "END | OK | Update installed";
    if (!installed || !verified)
    {
        switch (rollback(!installed, !verified))
        {
            case RollbackResult::RESTORED:
                result = kInstallFailedRollbackOk;
                break;
            case RollbackResult::NO_PLAN:
                result = kInstallAndRollbackFailed;
                break;
            case RollbackResult::COPY_FAILED:
                // The backup is all that is left of the old version.
                result = kInstallAndRollbackFailed;
                keep_update_folder = true;
                break;
        }
    }
    log(result);

    // Phase 7: clean up and start the application again.
    log("STATE | CLEAN | Cleaning..");
    if (!keep_update_folder)
        removeUpdateFolder();
    removeWaitScript();
    installKillPoint("cleaned");
    // The set-aside files go last: until here a restart of the updater finishes the install.
    if (installed && verified && journal_)
        journal_->finish();
    if (with_runtime_)
        return;
    restart();
}

} // namespace updater::commands
