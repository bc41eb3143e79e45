#include "updater/commands/service_command.h"

#include <memory>
#include <stdexcept>

namespace updater::commands {

namespace {

// A child of the group whose work belongs to the service layer, which this build lacks.
class UnavailableServiceCommand final : public Command
{
public:
    using Command::Command;

    void run() override
    {
        throw std::runtime_error("The updater service is not part of this build");
    }
};

} // namespace

ServiceCommand::ServiceCommand(bool with_children) : Command("service", "service command")
{
    if (!with_children)
        return;
    add_subcommand(std::make_shared<UnavailableServiceCommand>("install", "Install the service"));
    add_subcommand(std::make_shared<UnavailableServiceCommand>("uninstall", "Uninstall the service"));
    add_subcommand(std::make_shared<UnavailableServiceCommand>("run", "Run the service"));
}

} // namespace updater::commands
