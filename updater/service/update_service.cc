/*
 * Carries out the update operations by building command-line arguments and running the updater's
 * command objects in this process. Check, download, preparation and install hold lock_ for their
 * whole length, show their state through StateScope, and log a runtime error instead of passing it
 * on. The settings are read anew for each check and download, and the results come from files in
 * the folder the command reports. stop() works beside lock_, with stopping_, installing_ and
 * stop_lock_: it makes those four operations refuse to start and waits for an install command that
 * is running.
 */
#include "updater/service/update_service.h"

#include "updater/commands/check_update.h"
#include "updater/commands/clear_update.h"
#include "updater/commands/install_update.h"
#include "updater/commands/prepare_install_update.h"
#include "updater/commands/remote_service.h"
#include "updater/commands/update_updater_service.h"
#include "updater/data/distribution.h"
#include "updater/util/base64.h"
#include "updater/util/json_file.h"
#include "updater/util/logger.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace updater::service {

namespace {

constexpr char kUpdateInfoFile[] = "update.json";
constexpr char kUpdateDistributionFile[] = "update-dist.json";

// Sets a state for the length of an operation and NONE after it, however it ends.
class StateScope
{
public:
    StateScope(std::atomic<StateUpdate>* state, StateUpdate value) : state_(state)
    {
        state_->store(value);
    }
    // Where the scope sits inside a try block, the state is NONE again before the handler logs the
    // failure.
    ~StateScope() { state_->store(StateUpdate::NONE); }

private:
    std::atomic<StateUpdate>* state_;
};

// Each option is left out along with its flag when its value is empty, so the parser does not meet
// a flag with an empty value.
void appendProxy(const data::UpdaterSettings& settings, std::vector<std::string>* arguments)
{
    if (!settings.proxy_url.empty())
        arguments->insert(arguments->end(), {"--proxyUrl", settings.proxy_url});
    if (!settings.proxy_user.empty())
        arguments->insert(arguments->end(), {"--proxyUser", settings.proxy_user});
    if (!settings.proxy_password.empty())
        arguments->insert(arguments->end(), {"--proxyPassword", settings.proxy_password});
}

void appendApplicationArguments(const std::vector<std::string>& app_args, bool with_runtime,
                                std::vector<std::string>* arguments)
{
    if (with_runtime)
        arguments->push_back("--withRuntime");
    if (!app_args.empty())
    {
        // Everything after the double dash belongs to the application, so an argument of its own
        // such as -a is not taken for an option. This has to be the last thing added, after
        // --withRuntime.
        arguments->push_back("--");
        arguments->insert(arguments->end(), app_args.begin(), app_args.end());
    }
}

std::string failureText(const std::exception& error)
{
    const std::string message = error.what();
    return message.empty() ? std::string("null") : message;
}

} // namespace

std::string_view name(StateUpdate state)
{
    switch (state)
    {
        case StateUpdate::CLEAN:
            return "CLEAN";
        case StateUpdate::CHECK:
            return "CHECK";
        case StateUpdate::DOWNLOAD:
            return "DOWNLOAD";
        case StateUpdate::PREPARATION_INSTALL:
            return "PREPARATION_INSTALL";
        case StateUpdate::INSTALL:
            return "INSTALL";
        case StateUpdate::NONE:
            return "NONE";
    }
    // Reached just for a value outside the enumeration. Without a default label the compiler can
    // warn when a new state lacks its case.
    return "NONE";
}

UpdateService::UpdateService(std::string settings_path)
    : settings_path_(std::move(settings_path)), output_(&std::cout)
{}

std::optional<data::UpdaterSettings> UpdateService::readSettings() const
{
    return util::readJsonFile<data::UpdaterSettings>(settings_path_);
}

std::optional<data::UpdateDescription> UpdateService::readDescription(
    const std::string& update_dir) const
{
    return util::readJsonFile<data::UpdateDescription>(update_dir + "/" + kUpdateInfoFile);
}

// static
std::vector<std::string> UpdateService::checkArguments(const data::UpdaterSettings& settings,
                                                       const std::string& app_dir,
                                                       const std::string& update_dir,
                                                       bool parts_check)
{
    std::vector<std::string> arguments = {"-a", app_dir,
                                          "-i", update_dir,
                                          "-u", settings.update_url,
                                          "-t", std::to_string(settings.try_count),
                                          "-c", settings.ssl_cert_check ? "true" : "false"};
    appendProxy(settings, &arguments);
    if (parts_check)
        arguments.push_back("--parts-check");
    return arguments;
}

// static
std::vector<std::string> UpdateService::downloadArguments(const data::UpdaterSettings& settings,
                                                          const std::string& update_dir,
                                                          const std::string& download_dir)
{
    std::vector<std::string> arguments = {"-i", update_dir,
                                          "-u", settings.update_url,
                                          "-t", std::to_string(settings.try_count),
                                          "-c", settings.ssl_cert_check ? "true" : "false",
                                          "-d", download_dir};
    appendProxy(settings, &arguments);
    return arguments;
}

// static
std::vector<std::string> UpdateService::prepareArguments(const std::string& app_dir,
                                                         const std::string& update_dir,
                                                         const std::vector<std::string>& app_args,
                                                         bool with_runtime)
{
    // No update address, proxy or try count is passed, so these arguments can be built without the
    // settings.
    std::vector<std::string> arguments = {"-a", app_dir, "-i", update_dir};
    appendApplicationArguments(app_args, with_runtime, &arguments);
    return arguments;
}

// static
std::vector<std::string> UpdateService::installArguments(
    const std::string& app_dir, const std::string& pid, const std::vector<std::string>& app_args,
    const std::string& update_dir, const std::string& download_dir, bool with_runtime)
{
    // -h carries the download folder here and does not ask for help.
    std::vector<std::string> arguments = {"-a", app_dir,    "-p", pid,
                                          "-i", update_dir, "-h", download_dir};
    appendApplicationArguments(app_args, with_runtime, &arguments);
    return arguments;
}

UpdateService::CheckResult UpdateService::checkUpdate(const std::string& app_dir,
                                                      const std::string& update_dir,
                                                      bool parts_check)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Asked after the lock is taken, as a stop may come while this call waits for another
    // operation. An empty result stands for a stop, missing settings and a failure alike.
    if (stopping())
        return {};
    try
    {
        const std::optional<data::UpdaterSettings> settings = readSettings();
        if (!settings)
            return {};
        StateScope scope(&state_, StateUpdate::CHECK);
        commands::CheckUpdate command;
        command.setOutput(output_);
        command.parseArguments(checkArguments(*settings, app_dir, update_dir, parts_check));
        command.run();
        // The command reports the folder it worked in, so the files are looked for there and not
        // under the update_dir argument.
        const std::string folder = command.updateDir();
        CheckResult result;
        if (std::optional<data::Distribution> offered =
                util::readJsonFile<data::Distribution>(folder + "/" + kUpdateDistributionFile))
        {
            result.required = offered->required;
        }
        result.description = readDescription(folder);
        return result;
    }
    catch (const CLI::Error& error)
    {
        util::Logger::log("Update check failed: " + failureText(error));
    }
    catch (const std::runtime_error& error)
    {
        util::Logger::log("Update check failed: " + failureText(error));
    }
    return {};
}

std::optional<data::UpdateDescription> UpdateService::downloadUpdate(
    const std::string& update_dir, const std::string& download_dir,
    commands::DownloadUpdate::ProgressCallback progress)
{
    // Waits as long as another operation runs, then keeps the lock for the whole download, so no
    // check or install of this object runs meanwhile.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (stopping())
        return std::nullopt;
    try
    {
        const std::optional<data::UpdaterSettings> settings = readSettings();
        if (!settings)
            return std::nullopt;
        StateScope scope(&state_, StateUpdate::DOWNLOAD);
        commands::DownloadUpdate command;
        command.setOutput(output_);
        command.setProgressCallback(std::move(progress));
        command.parseArguments(downloadArguments(*settings, update_dir, download_dir));
        command.run();
        return readDescription(command.updateDir());
    }
    catch (const CLI::Error& error)
    {
        util::Logger::log("Update download failed: " + failureText(error));
    }
    catch (const std::runtime_error& error)
    {
        // A failed progress write (the client went away) ends the download too, and the
        // session learns of it from the closed pipe.
        util::Logger::log("Update download failed: " + failureText(error));
    }
    return std::nullopt;
}

bool UpdateService::prepareInstallUpdate(const std::string& app_dir, const std::string& update_dir,
                                         const std::vector<std::string>& app_args,
                                         bool with_runtime)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (stopping())
        return false;
    try
    {
        StateScope scope(&state_, StateUpdate::PREPARATION_INSTALL);
        commands::PrepareInstallUpdate command;
        command.setOutput(output_);
        command.parseArguments(prepareArguments(app_dir, update_dir, app_args, with_runtime));
        command.run();
        return true;
    }
    catch (const CLI::Error& error)
    {
        util::Logger::log("Update preparation failed: " + failureText(error));
    }
    catch (const std::runtime_error& error)
    {
        util::Logger::log("Update preparation failed: " + failureText(error));
    }
    return false;
}

void UpdateService::installUpdate(const std::string& app_dir, const std::string& pid,
                                  const std::vector<std::string>& app_args,
                                  const std::string& local_dir, const std::string& update_dir,
                                  const std::string& proj_dir, const std::string& download_dir,
                                  bool with_runtime, std::optional<uint32_t> client_session)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (stopping())
        return;
    try
    {
        StateScope scope(&state_, StateUpdate::INSTALL);
        // An error here goes straight to the outer handlers, and the install is not run.
        uninstallRemoteService(proj_dir, local_dir);

        commands::InstallUpdate command;
        command.setOutput(output_);
        if (client_session)
            command.setClientSession(*client_session);
        command.setStopRequested([this] { return stopping(); });
        // Used in normal runs too, whatever its name says: a pause the command takes through this
        // ends as soon as stop() is called, so a stop does not have to sit it out.
        command.setSleepForTesting([this](int32_t seconds) { sleepUnlessStopping(seconds); });
        command.parseArguments(
            installArguments(app_dir, pid, app_args, update_dir, download_dir, with_runtime));
        {
            // Changed under stop_lock_, the lock stop() waits with, so the waiter cannot miss the
            // change.
            std::lock_guard<std::mutex> stop_guard(stop_lock_);
            ++installing_;
        }
        // Lowers the count in a destructor, so a throwing run lets stop() go on as well. It covers
        // command.run() alone: by the time the host service is installed again, the count has
        // already dropped.
        struct Done
        {
            UpdateService* self;
            ~Done()
            {
                std::lock_guard<std::mutex> stop_guard(self->stop_lock_);
                --self->installing_;
                self->stop_wake_.notify_all();
            }
        };
        try
        {
            Done done{this};
            command.run();
        }
        catch (...)
        {
            // Whatever the install did, the host service comes back.
            installRemoteService(proj_dir, local_dir);
            // The outer handlers log it. If installing the host service throws, that error takes
            // the place of the first one.
            throw;
        }
        installRemoteService(proj_dir, local_dir);
        // The self-update comes last, with the host service already back, and a stop request
        // leaves it out.
        if (command.updaterFilesMet() && !stopping())
        {
            commands::UpdateUpdaterService self_update;
            // The folders are passed on as received, so the caller has to give them in the form
            // the commands parse; the self-update's test passes base64 text.
            self_update.parseArguments({"-a", app_dir, "-p", proj_dir, "-l", local_dir});
            self_update.run();
        }
    }
    catch (const CLI::Error& error)
    {
        util::Logger::log("Update install failed: " + failureText(error));
    }
    catch (const std::runtime_error& error)
    {
        util::Logger::log("Update install failed: " + failureText(error));
    }
}

void UpdateService::installRemoteService(const std::string& proj_dir, const std::string& local_dir)
{
    // installUpdate calls this with the lock already held, which a recursive mutex allows. There
    // is no test of stopping(), so the host service also comes back during a stop, and errors go
    // to the caller.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    commands::InstallRemoteService command;
    command.parseArguments({"-p", proj_dir, "-l", local_dir});
    command.run();
}

void UpdateService::uninstallRemoteService(const std::string& proj_dir,
                                           const std::string& local_dir)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    commands::UninstallRemoteService command;
    command.parseArguments({"-p", proj_dir, "-l", local_dir});
    command.run();
}

void UpdateService::updateRemoteService(const std::string& proj_dir, const std::string& local_dir)
{
    // The remote service calls leave state_ alone and let errors through, unlike the update
    // operations above.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    commands::UpdateRemoteService command;
    command.parseArguments({"-p", proj_dir, "-l", local_dir});
    command.run();
}

void UpdateService::restartRemoteService(const std::string& proj_dir, const std::string& local_dir)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    commands::RestartRemoteService command;
    command.parseArguments({"-p", proj_dir, "-l", local_dir});
    command.run();
}

void UpdateService::clearUpdate(const std::string& app_dir)
{
    // Unlike a check or download, this runs even after a stop request, and an error reaches the
    // caller once the state is NONE again.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    StateScope scope(&state_, StateUpdate::CLEAN);
    commands::ClearUpdate command;
    command.setOutput(output_);
    command.parseArguments({"-a", app_dir});
    command.run();
}

std::unique_lock<std::recursive_mutex> UpdateService::tryLock()
{
    // Returns without waiting, so the caller has to test owns_lock(). A thread that already holds
    // the lock can get it again, as the mutex is recursive.
    return std::unique_lock<std::recursive_mutex>(lock_, std::try_to_lock);
}

void UpdateService::stop()
{
    // Takes stop_lock_ alone. A running operation holds lock_ for its whole length, and waiting
    // for that would keep the stop request from being seen.
    std::unique_lock<std::mutex> guard(stop_lock_);
    stopping_.store(true);
    stop_wake_.notify_all();
    // Waiting releases stop_lock_, so the end of the install can lower the count. Called from the
    // thread that runs the install, this would wait for itself and not return.
    stop_wake_.wait(guard, [this] { return installing_ == 0; });
}

void UpdateService::sleepUnlessStopping(int32_t seconds)
{
    std::unique_lock<std::mutex> guard(stop_lock_);
    // Returns at the end of the time or at a stop, whichever is first, and at once if the stop
    // came earlier. During an install the pause keeps lock_ but gives up stop_lock_, which lets
    // stop() in.
    stop_wake_.wait_for(guard, std::chrono::seconds(seconds), [this] { return stopping(); });
}

} // namespace updater::service
