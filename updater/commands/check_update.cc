/*
 * Compares the installed application with the version offered by the update server and leaves a
 * plan of files to create, update and remove in the update folder. run() repairs an interrupted
 * install, reads the local state, fetches the offer and then keeps an existing plan or calls
 * planUpdate(). The plan file is the link between runs: its state decides whether work is redone,
 * and run() reads it back to choose the state lines it reports. The installed mode must be known
 * before the offer is fetched, because it is part of the address.
 */
#include "updater/commands/check_update.h"

#include "native/directory.h"
#include "native/file.h"
#include "native/path.h"
#include "updater/commands/install_journal.h"
#include "updater/commands/update_paths.h"
#include "updater/data/distribution_content.h"
#include "updater/util/json_file.h"
#include "updater/util/logger.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace updater::commands {

namespace {

using data::enums::UpdateState;

constexpr char kDistFile[] = "dist.json";
// A local file whose path contains this text anywhere is not planned for removal.
constexpr std::string_view kRemovalExempt = "vkt_log";

std::string lowerCase(std::string_view text)
{
    std::string result(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The text after the last "." of the whole path; empty when there is none.
std::string_view extension(std::string_view path)
{
    // Folders are not treated apart: "a.b/c" gives "b/c". The case is kept too, so "OLD" is not
    // equal to "old".
    const size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
}

// Null means that the state has no download line; run() then handles the ready-for-install states
// itself.
const char* stateLine(UpdateState state)
{
    switch (state)
    {
        case UpdateState::READY_FOR_DOWNLOADING:
        case UpdateState::DOWNLOADING:
            return "STATE | UPDATE_NEED_DOWNLOADING";
        case UpdateState::READY_PARTS_FOR_DOWNLOADING:
            return "STATE | UPDATE_NEED_PARTS_DOWNLOADING";
        default:
            return nullptr;
    }
}

} // namespace

CheckUpdate::CheckUpdate() : Command("check-update", "Check update")
{
    addBase64Option("-a,--appDir", &app_dir_, "Application installation dir")->required();
    addBase64Option("-i,--updateDir", &update_dir_, "Directory for update download")->required();
    // The option object is kept because run() asks it whether the switch was given at all; the
    // proxy options are kept to be passed to given() with their values.
    log_dir_option_ = addBase64Option("-l,--logDir", &log_dir_, "Directory for update log");
    add_option("-u,--updateUrl", update_url_, "URL for update info")->required();
    add_option("-t,--tryCount", try_count_,
               "Count of repeated attempts to download the file in case of failure. By default, 3 "
               "attempts");
    addSslCertCheckOption(&ssl_cert_check_);
    add_flag("--parts-check", parts_check_,
             "If flag is set then updater do check and install parts distribution.");
    proxy_url_option_ = add_option("--proxyUrl", proxy_url_,
                                   "Full proxy address. Example: http://192.168.1.1:8080/");
    proxy_user_option_ = add_option("--proxyUser", proxy_user_,
                                    "Setting the user name to proxy authorization");
    proxy_password_option_ = add_option("--proxyPassword", proxy_password_,
                                        "Setting the user password to proxy authorization");
}

void CheckUpdate::log(std::string_view line) const
{
    print(line);
    util::Logger::log(line);
}

void CheckUpdate::run()
{
    // The log file has to be set up first, since the steps below already write to the log.
    if (log_dir_option_->count() > 0)
        util::Logger::createLogFile(log_dir_);
    // An install of this folder that was cut short is finished or undone before it is read.
    recoverInterruptedInstall(app_dir_);
    client_ = std::make_unique<http::HttpClient>(given(proxy_url_option_, proxy_url_),
                                                 given(proxy_user_option_, proxy_user_),
                                                 given(proxy_password_option_, proxy_password_),
                                                 ssl_cert_check_);

    log("BEGIN | Updater start work");

    // Scripts an earlier run left behind.
    native::Directory(app_dir_).walk([this](const native::Path& entry) {
        if (extension(entry.fullPath()) != "bat")
            return;
        native::files::File(entry).remove();
        log("STATE | CHECK | Remove bat file...");
    });

    log("STATE | CHECK | Checking update...");
    log("STATE | CHECK | Reading app dist info...");
    std::optional<data::Distribution> installed =
        util::readJsonFile<data::Distribution>(native::Path::join(app_dir_, kDistFile));
    if (!installed)
    {
        log("ERROR | Reading distribution info failed");
        // This leaves run() and becomes the process's exit status in Application::execute().
        throw ErrorCodeException(data::enums::ErrorCode::ERROR_DISTRIBUTION_INFO);
    }
    // Paths are compared as text with the files on disk, which use this system's separator.
    for (data::File& file : installed->files)
        file.path = localPath(file.path);
    std::vector<data::File> on_disk = data::readDistributionContent(app_dir_);
    // The files on disk go after the entries of dist.json on purpose: planUpdate() keeps the first
    // entry of a path, so the recorded size and hash take precedence. Files that dist.json does
    // not list still get in, and so can be planned for removal.
    installed->files.insert(installed->files.end(), std::make_move_iterator(on_disk.begin()),
                            std::make_move_iterator(on_disk.end()));
    // Has to precede readUpdateDistributionInfo(), whose versionUrl() uses mode_.
    mode_ = installed->mode;

    log("STATE | CHECK | Reading update dist info...");
    const data::Distribution offered = readUpdateDistributionInfo();

    log("STATE | CHECK | Reading update info...");
    if (std::optional<data::UpdateDescription> plan = readUpdateInfo())
    {
        // A plan for an older version or another mode is dropped with all that was downloaded for
        // it. With a plan to version 120 and an offer of 130, the whole update folder goes.
        if (plan->update_to < offered.version_code || lowerCase(plan->mode) != lowerCase(offered.mode))
            native::Directory(update_dir_).removeRecursive();
        // After a rollback the run ends here, before any planning, so the update is not offered
        // again straight away.
        if (plan->state == UpdateState::ROLLBACKED)
        {
            log("STATE | ROLLBACKED");
            log("END | OK | Update checked");
            return;
        }
    }

    const bool newer = offered.version_code > installed->version_code;
    // With 120 both installed and offered, the run ends here unless --parts-check is set, in which
    // case the parts are still compared. A different mode ends it in either case; letter case does
    // not count.
    if (!(newer || parts_check_) || lowerCase(installed->mode) != lowerCase(offered.mode))
    {
        log("STATE | UPDATE_MISSING");
        log("END | OK | Update checked");
        return;
    }

    log("STATE | PREPARE | Prepare update info...");
    const std::string update_folder = native::Path(update_dir_).fullPath();
    // The folder may be new, or may just have been removed above with an outdated plan.
    if (!native::PathPlatform::exist(update_folder))
        native::DirectoryPlatform(update_folder).create();
    bool plan_again = true;
    if (std::optional<data::UpdateDescription> plan = readUpdateInfo())
    {
        // A download or install that was cut short is set back to a ready-for-download state, in
        // memory only. That makes it fail the test below, so a fresh plan is made.
        if (plan->state == UpdateState::DOWNLOADING || plan->state == UpdateState::INSTALLING)
        {
            plan->state = parts_check_ ? UpdateState::READY_PARTS_FOR_DOWNLOADING
                                       : UpdateState::READY_FOR_DOWNLOADING;
        }
        // Any other state, such as READY_FOR_INSTALL, keeps its plan, so a finished download is
        // not thrown away.
        if (plan->state != UpdateState::READY_FOR_DOWNLOADING &&
            plan->state != UpdateState::READY_PARTS_FOR_DOWNLOADING)
        {
            log("STATE | PREPARE | Update already downloading or ready to install");
            plan_again = false;
        }
    }
    if (plan_again)
        planUpdate(*installed, offered);

    // Read back from disk because planUpdate() writes no file when nothing differs; a missing plan
    // then means that there is no update.
    std::optional<data::UpdateDescription> plan = readUpdateInfo();
    if (!plan)
    {
        log("STATE | UPDATE_MISSING");
        log("END | OK | Update checked");
        return;
    }
    if (const char* line = stateLine(plan->state))
    {
        log(line);
    }
    else if (plan->state == UpdateState::READY_FOR_INSTALL ||
             plan->state == UpdateState::READY_PARTS_FOR_INSTALL)
    {
        log(newer ? "STATE | UPDATE_READY_FOR_INSTALL" : "STATE | UPDATE_READY_FOR_PARTS_INSTALL");
    }
    // Reported in addition to the state line, whichever state the plan is in.
    if (offered.required)
        log("STATE | UPDATE_REQUIRED");
    log("END | OK | Update checked");
}

void CheckUpdate::planUpdate(const data::Distribution& installed, const data::Distribution& offered)
{
    log("STATE | PREPARE | Diff updates...");
    const bool newer = offered.version_code > installed.version_code;

    // The keys are views into installed.files, so that list must not change while the map is in
    // use. emplace() ignores a path that is already present, which is what gives the earlier entry
    // precedence.
    std::unordered_map<std::string_view, const data::File*> first_local;
    for (const data::File& file : installed.files)
        first_local.emplace(file.path, &file);

    data::UpdateDescription plan;
    // Sorts one offered file by comparing it with the local entry: an unknown path is created, one
    // with a different size or hash is updated, and one with both equal is left out of the plan.
    const auto planFile = [&](const std::string& path, const data::File& file) {
        const auto local = first_local.find(path);
        if (local == first_local.end())
        {
            plan.create.push_back({data::enums::UpdateAction::CREATE, path, file.size, file.hash});
        }
        else if (local->second->size != file.size || local->second->hash != file.hash)
        {
            plan.update.push_back({data::enums::UpdateAction::UPDATE, path, file.size, file.hash});
        }
    };

    bool only_parts = false;
    // The main files are skipped only when --parts-check is set and the offer is not newer. A
    // newer version gets the full comparison even with the flag.
    if (!parts_check_ || newer)
    {
        for (const data::File& file : offered.files)
            planFile(file.path, file);
    }
    else
    {
        log("STATE | PREPARE | Download only the parts");
        only_parts = true;
    }

    std::unordered_set<std::string> offered_paths;
    for (const data::File& file : offered.files)
        offered_paths.insert(file.path);
    for (const data::PartsData& part : offered.parts)
    {
        for (const data::File& file : part.files)
        {
            // Files of a part are listed relative to its folder: part "plugins" with file "a.so"
            // is compared as "plugins/a.so".
            const std::string key = part.path + native::Path::kSeparator + file.path;
            planFile(key, file);
            offered_paths.insert(key);
        }
    }

    // A pass over the parts alone plans no removals.
    if (!only_parts)
    {
        for (const data::File& file : installed.files)
        {
            // Files that the offer still contains stay, and so do those ending in ".old".
            if (offered_paths.contains(file.path) || extension(file.path) == "old" ||
                file.path.find(kRemovalExempt) != std::string::npos)
                continue;
            plan.remove.push_back({data::enums::UpdateAction::REMOVE, file.path, file.size, file.hash});
        }
    }

    // The state follows the version, not the flag: a newer version is planned as a full download
    // even with --parts-check.
    plan.state = newer ? UpdateState::READY_FOR_DOWNLOADING : UpdateState::READY_PARTS_FOR_DOWNLOADING;
    plan.update_name = offered.version_name;
    plan.mode = offered.mode;
    plan.update_from = installed.version_code;
    plan.update_to = offered.version_code;

    if (plan.create.empty() && plan.update.empty() && plan.remove.empty())
    {
        log("STATE | PREPARE | Updates is nothing");
        // Leaving without a file is the signal run() relies on.
        return;
    }
    log("STATE | PREPARE | Write update info...");
    util::writeJsonFile(native::Path::join(update_dir_, kUpdateInfoFile), plan);
    // The offer is stored beside the plan under its own name, with its paths already normalised.
    util::writeJsonFile(native::Path::join(update_dir_, kUpdateDistFile), offered);
}

data::Distribution CheckUpdate::readUpdateDistributionInfo()
{
    const int32_t tries = clampTryCount(try_count_);
    for (;;)
    {
        // Tested before the counter goes up: with 3 tries, attempts 1, 2 and 3 are made and the
        // fourth pass throws. The throw stands outside the try block, so the handler below does
        // not swallow it.
        if (attempt_ >= tries)
            throw ErrorCodeException(data::enums::ErrorCode::ERROR_GET_UPDATE_INFO);
        ++attempt_;
        std::string url = versionUrl();
        // With a single try the address stays plain; otherwise the second attempt, for example,
        // ends in "?try=2".
        if (tries != 1)
            url += "?try=" + std::to_string(attempt_);
        log("STATE | ATTEMPT | NUMBER | " + std::to_string(attempt_) + " | OF | " +
            std::to_string(tries));
        try
        {
            std::unique_ptr<http::CurlRequestData> request = client_->createCurlRequest(url);
            auto [code, response] = client_->processResponse(*request);
            const nlohmann::json json = util::internal::parseJsonText(url, response->body);
            data::Distribution offered;
            fromJson(json, &offered);
            if (std::optional<std::string> bad = normaliseDistributionPaths(&offered))
                throw util::JsonDecodeError("Invalid path in update info: " + *bad);
            // attempt_ is a member, so it is reset to give a later call its full number of tries.
            attempt_ = 0;
            return offered;
        }
        catch (const std::exception& error)
        {
            log("ERROR | Reading update info failed. " + messageOf(error));
        }
    }
}

std::optional<data::UpdateDescription> CheckUpdate::readUpdateInfo() const
{
    return util::readJsonFile<data::UpdateDescription>(
        native::Path::join(update_dir_, kUpdateInfoFile));
}

std::string CheckUpdate::versionUrl() const
{
    // mode_ is used as dist.json spells it, without a change of case.
    return update_url_ + "/" + platformWord() + "/" + mode_ + "/last/version";
}

} // namespace updater::commands
