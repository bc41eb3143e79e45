#ifndef UPDATER_COMMANDS_UPDATE_UPDATER_SERVICE_H
#define UPDATER_COMMANDS_UPDATE_UPDATER_SERVICE_H

#include "updater/commands/command.h"

#include <string>
#include <string_view>

namespace updater::commands {

// Replaces the program of the updater's own service ("VelmoraUpdater") by writing the script
// "UpdaterService.bat" and running it: stop the service, refill its program folder from the
// project folder, register it again and start it. Built by the service and parsed from "-a"
// application folder, "-p" project folder and "-l" local folder (all Base64).
class UpdateUpdaterService final : public Command
{
public:
    UpdateUpdaterService();

    void run() override;

    static std::string_view scriptText();

private:
    std::string app_dir_;
    std::string proj_dir_;
    std::string local_dir_;
};

inline constexpr char kUpdaterServiceScriptName[] = "UpdaterService.bat";

} // namespace updater::commands

#endif // UPDATER_COMMANDS_UPDATE_UPDATER_SERVICE_H
