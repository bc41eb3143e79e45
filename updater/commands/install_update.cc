#include "updater/commands/install_update.h"

#include "base/win/login_session_win.h"
#include "native/context_platform.h"
#include "native/directory.h"
#include "native/file.h"
#include "native/path.h"
#include "updater/commands/launcher.h"
#include "updater/commands/update_paths.h"
#include "updater/data/distribution_content.h"
#include "updater/util/json_file.h"
#include "updater/util/logger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace updater::commands {

namespace {

using data::enums::UpdateState;

constexpr char kUpdateInfoFile[] = "update.json";
constexpr char kUpdateDistFile[] = "update-dist.json";
constexpr char kBackupFolder[] = "backup";
constexpr char kOldSuffix[] = ".old";
constexpr size_t kCopyPiece = 65536;
constexpr int32_t kWaitSeconds = 2;
constexpr int32_t kSettleSeconds = 1;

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

// |base| joined with the plan path |path|, or nothing when that could leave |base|.
std::optional<std::string> safeJoin(const std::string& base, const std::string& path)
{
    if (!isSafeRelativePath(path) || !staysBelow(base, path))
        return std::nullopt;
    return native::Path::join(base, path);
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

void InstallUpdate::log(std::string_view line) const
{
    if (!silent_)
        print(line);
    util::Logger::log(line);
}

// static
bool InstallUpdate::copyFile(const std::string& source, const std::string& target)
{
    native::files::File from(source);
    if (!from.open("rb"))
        return false;
    native::files::File to(target);
    if (!native::PathPlatform::exist(to.path().fullPath()))
        native::Directory(to.path().parent()).createRecursive();
    if (!to.open("wb+"))
        return false;

    const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(kCopyPiece);
    for (;;)
    {
        const size_t read = from.platform().read({buffer.get(), kCopyPiece});
        if (read == 0)
            break;
        if (!to.platform().write({buffer.get(), read}))
            return false;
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
    const std::string source = native::Path::join(sourceFolder(), local_plan.update_name);
    const auto check = [&](const std::string& base, const std::string& path) {
        if (!bad && !staysBelow(base, path))
            bad = path;
    };
    if (!bad && !staysBelow(sourceFolder(), local_plan.update_name, true))
        bad = local_plan.update_name;
    for (const auto* actions : {&local_plan.create, &local_plan.update, &local_plan.remove})
    {
        for (const data::UpdateAction& action : *actions)
        {
            check(app_dir_, action.path);
            if (action.action != data::enums::UpdateAction::REMOVE || actions != &local_plan.remove)
                check(source, action.path);
            check(backupFolder(), action.path);
        }
    }
    for (const data::File& file : local_dist.files)
        check(app_dir_, file.path);
    if (!bad)
        return true;
    plan_refused_ = true;
    log("ERROR | Invalid path in update info: " + *bad);
    return false;
}

void InstallUpdate::noteMissingFolders(const std::string& target)
{
    const std::string root = fullPath(app_dir_);
    std::vector<std::string> missing;
    for (std::string folder = native::Path(target).parent();
         folder.size() > root.size() && folder.starts_with(root) && !exists(folder);
         folder = native::Path(folder).parent())
    {
        missing.push_back(folder);
    }
    made_folders_.insert(made_folders_.end(), missing.begin(), missing.end());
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
        native::DirectoryPlatform(fullPath(backupFolder())).create();

    std::vector<data::File> candidates = dist->files;
    std::vector<data::File> on_disk = data::readDistributionContent(app_dir_);
    candidates.insert(candidates.end(), std::make_move_iterator(on_disk.begin()),
                      std::make_move_iterator(on_disk.end()));

    for (const auto* actions : {&plan->update, &plan->remove})
    {
        for (const data::UpdateAction& action : *actions)
        {
            const bool listed = std::any_of(candidates.begin(), candidates.end(),
                                            [&](const data::File& file) { return file.path == action.path; });
            if (!listed)
                continue;
            const std::string source = native::Path::join(app_dir_, action.path);
            const std::string target = native::Path::join(backupFolder(), action.path);
            if (!copyFile(source, target))
            {
                // What reached the backup of this file is not the file: a rollback must never
                // put it back.
                native::files::File(target).remove();
                log("STATE | BACKUP | Failed to copy file from " + source + " to " + target);
                return false;
            }
            log("STATE | BACKUP | Success to copy file from " + source + " to " + target);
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
            native::ContextPlatform::killProcessesByName(name);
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

    const std::string source_root = native::Path::join(sourceFolder(), plan->update_name);
    for (const auto* actions : {&plan->create, &plan->update})
    {
        for (const data::UpdateAction& action : *actions)
        {
            const std::optional<std::string> target = safeJoin(app_dir_, action.path);
            const std::optional<std::string> source = safeJoin(source_root, action.path);
            if (!target || !source)
                return false;
            const std::string target_path = fullPath(*target);
            if (isNeedRenameToOld(*target))
            {
                native::files::File(*target).rename(native::Path(target_path + kOldSuffix));
                set_aside_.push_back(target_path + kOldSuffix);
            }
            noteMissingFolders(*target);
            if (!copyFile(*source, *target))
            {
                log("STATE | COPY | Failed to copy file from " + *source + " to " + target_path);
                return false;
            }
            log("STATE | COPY | Success to copy file from " + *source + " to " + target_path);
        }
    }

    for (const data::UpdateAction& action : plan->remove)
    {
        const std::optional<std::string> target = safeJoin(app_dir_, action.path);
        if (!target)
            return false;
        const std::string target_path = fullPath(*target);
        if (isNeedRenameToOld(*target))
        {
            native::files::File(*target).rename(native::Path(target_path + kOldSuffix));
            set_aside_.push_back(target_path + kOldSuffix);
        }
        else if (exists(*target))
        {
            if (native::files::File(*target).remove())
                log("STATE | REMOVED | Success to remove file " + target_path);
            else
                log("STATE | REMOVED | Failed to remove file " + target_path);
        }
    }

    if (std::optional<data::UpdateDescription> done = readUpdateInfo())
    {
        for (const data::UpdateAction& action : done->remove)
        {
            const std::optional<std::string> target = safeJoin(app_dir_, action.path);
            if (!target)
                continue;
            util::Logger::log("Removed file " + fullPath(*target));
            if (exists(*target))
                native::files::File(*target).remove();
        }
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
    for (data::File& file : dist->files)
    {
        const std::optional<std::string> target = safeJoin(app_dir_, localPath(file.path));
        if (!target)
            return false;
        native::files::File installed(*target);
        if (!installed.open("rb"))
            return false;
        const std::string hash = installed.md5();
        installed.close();
        if (hash != file.hash)
        {
            log("STATE | VERIFY | File " + fullPath(*target) + " failed verification");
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

    std::optional<data::UpdateDescription> plan = readUpdateInfo();
    if (!plan)
        return RollbackResult::NO_PLAN;

    // A refused plan touched nothing, so nothing of it is taken away either.
    const std::vector<data::UpdateAction> no_actions;
    for (const data::UpdateAction& action : plan_refused_ ? no_actions : plan->create)
    {
        const std::optional<std::string> target = safeJoin(app_dir_, action.path);
        if (!target)
            continue;
        const std::string target_path = fullPath(*target);
        if (native::files::File(*target).remove())
            log("STATE | ROLLBACK | Success to remove file " + target_path);
        else
            log("STATE | ROLLBACK | Failed to remove file " + target_path);
    }

    const std::vector<data::File> saved = data::readDistributionContent(backupFolder());
    log("STATE | ROLLBACK | Count files for rollback: " + std::to_string(saved.size()));
    bool restored = true;
    for (const data::File& file : saved)
    {
        const std::string source = fullPath(native::Path::join(backupFolder(), file.path));
        const std::string target = fullPath(native::Path::join(app_dir_, file.path));
        if (!native::PathPlatform::exist(source))
        {
            log("STATE | ROLLBACK | file " + source + " is not exists");
            continue;
        }
        if (copyFile(source, target))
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
        // The originals are back: what this run set aside or made goes too, so the
        // application folder is as it was.
        for (const std::string& old_file : set_aside_)
            native::files::File(old_file).remove();
        std::sort(made_folders_.begin(), made_folders_.end(), std::greater<>());
        for (const std::string& folder : made_folders_)
            native::Directory(folder).remove();
        native::Directory(backupFolder()).removeRecursive();
    }
    // Once rolled back, nothing may install over this backup again.
    plan->state = UpdateState::ROLLBACKED;
    writeUpdateInfo(*plan);
    return restored ? RollbackResult::RESTORED : RollbackResult::COPY_FAILED;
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
    native::ContextPlatform::runProcess(session, launcherPath(app_dir_), is_process_, arguments,
                                        [this](const std::string& line) { log(line); });
}

void InstallUpdate::run()
{
    if (log_dir_option_->count() > 0)
        util::Logger::setLogPath(log_dir_);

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
        native::Directory(update_dir_).removeRecursive();
        return;
    }

    // Phases 4 to 6: install, verify, roll back.
    const bool installed = install();
    const bool verified = verify();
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
        native::Directory(update_dir_).removeRecursive();
    if (with_runtime_)
        return;
    restart();
}

} // namespace updater::commands
