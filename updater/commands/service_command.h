#ifndef UPDATER_COMMANDS_SERVICE_COMMAND_H
#define UPDATER_COMMANDS_SERVICE_COMMAND_H

#include "updater/commands/command.h"

namespace updater::commands {

// service: the group of the commands that install, uninstall and run the updater's service. It
// does nothing itself; a call without one of its children shows its help.
class ServiceCommand final : public Command
{
public:
    // Without children, the group gets stand-ins that fail: a build without the service.
    explicit ServiceCommand(bool with_children = true);

    void run() override {}
};

} // namespace updater::commands

#endif // UPDATER_COMMANDS_SERVICE_COMMAND_H
