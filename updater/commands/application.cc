/*
 * Builds the updater's root command and turns one argument list into one exit status. execute()
 * parses first and answers version, help and usage errors on the spot; then it looks up the
 * deepest chosen sub-command and runs it if it is a Command with no sub-commands below it.
 * Failures travel as exceptions: those of the parser end in the first try block, those of the
 * command in the second.
 */
#include "updater/commands/application.h"

#include "updater/commands/check_update.h"
#include "updater/commands/clear_update.h"
#include "updater/commands/download_update.h"
#include "updater/commands/install_update.h"
#include "updater/commands/prepare_install_update.h"
#include "updater/commands/restart_app.h"
#include "updater/commands/service_command.h"
#include "updater/util/logger.h"

#include "base/build_version.h"

#include <algorithm>
#include <ostream>

namespace updater::commands {

namespace {

// A usage error ends with 1, not the 2 of the other programs: the desktop application reads the
// updater's exit codes and takes 1 for it.
constexpr int kUsageStatus = 1;

// The deepest sub-command the arguments chose; |app| itself when none.
CLI::App* chosenCommand(CLI::App* app)
{
    for (;;)
    {
        // Without a filter, CLI11 lists the sub-commands that were parsed, not those declared. For
        // "service install" the loop steps from the root to "service", then to "install", and
        // stops there.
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
    set_version_flag("--version", base::kBuildVersion, "Show the version and exit");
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
        // CLI11 takes a vector of arguments in reverse order and consumes it from the back.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        parse(reversed);
    }
    catch (const CLI::CallForVersion&)
    {
        // CallForVersion is itself a ParseError, so its handler has to stand before the general
        // one.
        output << get_name() << " " << base::kBuildVersion << "\n" << std::flush;
        return 0;
    }
    catch (const CLI::ParseError& parse_error)
    {
        // Code 0 marks a request for help, which is not a mistake; exit() prints the text and
        // answers 0.
        if (parse_error.get_exit_code() == 0)
            return exit(parse_error, output, error);
        // One line that names the mistake; the help is one --help away.
        std::string message = parse_error.what();
        // A message of several lines is flattened to keep the report on a single line.
        std::replace(message.begin(), message.end(), '\n', ' ');
        error << get_name() << ": " << message << " (--help lists the commands and options)"
              << std::endl;
        return kUsageStatus;
    }

    CLI::App* chosen = chosenCommand(this);
    Command* command = dynamic_cast<Command*>(chosen);
    // The filter that accepts everything yields the declared sub-commands. A group named without
    // one of its sub-commands is therefore answered with its help instead of being run.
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
        // The command's own code becomes the exit status; nothing is printed or logged here.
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
