#ifndef UPDATER_COMMANDS_PREPARE_INSTALL_UPDATE_H
#define UPDATER_COMMANDS_PREPARE_INSTALL_UPDATE_H

#include "updater/commands/command.h"

#include <string>
#include <string_view>
#include <vector>

namespace updater::commands {

// prepare-install-update: writes the wait script "run.bat" into the application folder before
// an install. Always ends normally.
class PrepareInstallUpdate final : public Command
{
public:
    PrepareInstallUpdate();

    void run() override;

    // The script, byte for byte: it waits (at most 20 seconds) until the update's "backup"
    // folder is gone, then deletes itself.
    static std::string_view scriptText();

private:
    std::string app_dir_;
    std::string update_dir_;
    std::vector<std::string> app_args_;
    bool silent_ = false;
    std::string log_dir_;
    bool with_runtime_ = false;
};

} // namespace updater::commands

#endif // UPDATER_COMMANDS_PREPARE_INSTALL_UPDATE_H
