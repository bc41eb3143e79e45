#include "updater/service/service_commands.h"

#include "base/system_error.h"
#include "base/win/service_dispatcher_win.h"
#include "base/win/service_manager_win.h"
#include "updater/commands/install_journal.h"
#include "updater/commands/service_command.h"
#include "updater/service/named_pipe_service.h"
#include "updater/service/service_manager.h"
#include "updater/service/update_service.h"
#include "updater/util/logger.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace updater::service {

namespace {

std::string statusText(bool done)
{
    // As the service manager's command line reports it: its exit code.
    return "Command executed with exit code: " +
           std::to_string(done ? 0u : serviceErrorNumber(base::lastError()));
}

// The one line a failed install or uninstall leaves on standard error, and its exit code 1.
std::string failureText(const std::string& action, uint32_t error)
{
    return "updater: cannot " + action + " the service \"" + std::string(kUpdaterServiceName) +
           "\": " + base::win::serviceErrorText(error);
}

} // namespace

Install::Install() : Command("install", "Install the service") {}

// static
std::string Install::workingDirectory()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path().string();
}

void Install::run()
{
    const std::string folder = workingDirectory();
    util::Logger::log("Installing service... " + folder);
    base::win::ServiceConfig config;
    config.name = kUpdaterServiceName;
    config.display_name = kUpdaterServiceName;
    // The program is "updater" whatever the running file is called.
    config.command = {folder + "/updater", "service", "run"};
    config.start_type = base::win::kServiceAutoStart;
    const bool done = base::win::ServiceManagerWin::createService(config);
    const uint32_t error = base::lastError();
    util::Logger::log(statusText(done));
    if (!done)
        throw std::runtime_error(failureText("install", error));
}

Uninstall::Uninstall() : Command("uninstall", "Uninstall the service") {}

void Uninstall::run()
{
    util::Logger::log("Uninstalling service...");
    const bool done = base::win::ServiceManagerWin::deleteService(kUpdaterServiceName);
    const uint32_t error = base::lastError();
    util::Logger::log(statusText(done));
    if (!done)
        throw std::runtime_error(failureText("uninstall", error));
}

Run::Run() : Command("run", "Run the service") {}

void Run::run()
{
    // Like every line a sub-command prints: CR LF, flushed before the dispatcher takes over.
    print("Starting service...");
    // The log starts before the service reports its first status.
    util::Logger::createLogFile();
    NamedPipeService::Options options = NamedPipeService::defaultOptions();
    options.create_log_file = false;
    // An install that the service was running when it was cut short is finished or undone
    // before any client is served.
    commands::recoverInterruptedInstall(options.app_folder);

    // Both live until the process ends: its threads may still use them then.
    auto* update_service = new UpdateService(options.data_folder + "/updater-settings.json");
    auto* service = new NamedPipeService(options, update_service);
    auto* manager = new ServiceManager(
        kUpdaterServiceName,
        [service] {
            service->setServiceManager(ServiceManager::instance());
            service->start();
        },
        [service] { service->stop(); });
    ServiceManager::setInstance(manager);

    if (!base::win::startServiceCtrlDispatcher(L"VelmoraUpdater", &ServiceManager::serviceMain))
    {
        throw std::runtime_error("StartServiceCtrlDispatcher failed: " +
                                 std::to_string(serviceErrorNumber(base::lastError())));
    }
    // Stopped: the process ends with whatever its threads still do.
    util::Logger::log("Service stopped");
    std::fflush(nullptr);
    std::_Exit(0);
}

std::shared_ptr<commands::Command> makeServiceCommand()
{
    auto group = std::make_shared<commands::ServiceCommand>(false);
    group->add_subcommand(std::make_shared<Install>());
    group->add_subcommand(std::make_shared<Uninstall>());
    group->add_subcommand(std::make_shared<Run>());
    return group;
}

} // namespace updater::service
