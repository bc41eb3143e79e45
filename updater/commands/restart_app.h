#ifndef UPDATER_COMMANDS_RESTART_APP_H
#define UPDATER_COMMANDS_RESTART_APP_H

#include "updater/commands/command.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace updater::commands {

// restart-app: waits until the desktop application's process has ended, then starts the
// application's launcher again as the calling user.
class RestartApp final : public Command
{
public:
    RestartApp();

    void run() override;

    // One line on the output, unless --silent was given; never in the log.
    void echoWithSilent(std::string_view text) const;

private:
    std::string app_dir_;
    int32_t app_pid_ = 0;
    std::vector<std::string> app_args_;
    bool silent_ = false;
};

} // namespace updater::commands

#endif // UPDATER_COMMANDS_RESTART_APP_H
