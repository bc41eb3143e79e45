#include "updater/commands/application.h"

#include "updater/commands/check_update.h"
#include "updater/commands/clear_update.h"
#include "updater/commands/download_update.h"
#include "updater/commands/install_update.h"
#include "updater/commands/prepare_install_update.h"
#include "updater/commands/restart_app.h"
#include "updater/commands/service_command.h"
#include "updater/util/logger.h"

#include <algorithm>
#include <ostream>

namespace updater::commands {

namespace {

constexpr int kUsageStatus = 1;

// The deepest sub-command the arguments chose; |app| itself when none.
CLI::App* chosenCommand(CLI::App* app)
{
    for (;;)
    {
        std::vector<CLI::App*> chosen = app->get_subcommands();
        if (chosen.empty())
            return app;
        app = chosen.front();
    }
}

} // namespace

Application::Application(std::shared_ptr<CLI::App> service) : CLI::App("Orvinta updater", "updater")
{
    set_help_flag("-h,--help", "Show this message and exit");
    failure_message(CLI::FailureMessage::help);
    add_subcommand(service ? std::move(service) : std::make_shared<ServiceCommand>());
    add_subcommand(std::make_shared<ClearUpdate>());
    add_subcommand(std::make_shared<CheckUpdate>());
    add_subcommand(std::make_shared<DownloadUpdate>());
    add_subcommand(std::make_shared<PrepareInstallUpdate>());
    add_subcommand(std::make_shared<InstallUpdate>());
    add_subcommand(std::make_shared<RestartApp>());
}

int Application::execute(const std::vector<std::string>& arguments, std::ostream& output,
                         std::ostream& error)
{
    try
    {
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        parse(reversed);
    }
    catch (const CLI::ParseError& parse_error)
    {
        const int status = exit(parse_error, output, error);
        return status == 0 ? 0 : kUsageStatus;
    }

    CLI::App* chosen = chosenCommand(this);
    Command* command = dynamic_cast<Command*>(chosen);
    if (!command || !chosen->get_subcommands([](CLI::App*) { return true; }).empty())
    {
        output << chosen->help(chosen == this ? std::string() : get_name()) << std::flush;
        return kUsageStatus;
    }

    try
    {
        command->setOutput(&output);
        command->run();
        return 0;
    }
    catch (const ErrorCodeException& code)
    {
        return data::enums::code(code.code());
    }
    catch (const std::exception& failure)
    {
        error << failure.what() << std::endl;
        util::Logger::log(failure.what());
        return kUsageStatus;
    }
}

} // namespace updater::commands
