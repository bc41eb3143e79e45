#ifndef UPDATER_COMMANDS_LAUNCHER_H
#define UPDATER_COMMANDS_LAUNCHER_H

#include <string>

namespace updater::commands {

// The application's launcher below its installation folder: "app/bin/velmora".
std::string launcherPath(const std::string& app_dir);

} // namespace updater::commands

#endif // UPDATER_COMMANDS_LAUNCHER_H
