#ifndef UPDATER_COMMANDS_APPLICATION_H
#define UPDATER_COMMANDS_APPLICATION_H

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace updater::commands {

// The updater's command line: the root command "updater" and its sub-commands in the order the
// help lists them.
class Application final : public CLI::App
{
public:
    // |service| is the "service" command group; the one without the service's work when null.
    explicit Application(std::shared_ptr<CLI::App> service = nullptr);

    // Parses |arguments| (without the program name), runs the chosen sub-command and answers
    // the process's exit status: 0, a command's negative error code, or 1 for help without a
    // sub-command, a usage error or an unexpected failure (its message on |error| and in the
    // updater log).
    int execute(const std::vector<std::string>& arguments, std::ostream& output,
                std::ostream& error);
};

} // namespace updater::commands

#endif // UPDATER_COMMANDS_APPLICATION_H
