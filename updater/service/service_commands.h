#ifndef UPDATER_SERVICE_SERVICE_COMMANDS_H
#define UPDATER_SERVICE_SERVICE_COMMANDS_H

#include "updater/commands/command.h"

#include <memory>
#include <string>

namespace updater::service {

// service install: registers the updater's service ("VelmoraUpdater", started automatically)
// with the program "updater" of the running executable's folder and the arguments
// "service run".
class Install final : public commands::Command
{
public:
    Install();
    void run() override;

    // The folder of the running executable, without a trailing separator.
    static std::string workingDirectory();
};

// service uninstall: removes the registration (the service is not stopped first).
class Uninstall final : public commands::Command
{
public:
    Uninstall();
    void run() override;
};

// service run: the service's process. Fails with "StartServiceCtrlDispatcher failed: 1063" when
// the service layer did not start it; otherwise serves until stopped, then ends the process.
class Run final : public commands::Command
{
public:
    Run();
    void run() override;
};

// The "service" group with the three commands above.
std::shared_ptr<commands::Command> makeServiceCommand();

} // namespace updater::service

#endif // UPDATER_SERVICE_SERVICE_COMMANDS_H
