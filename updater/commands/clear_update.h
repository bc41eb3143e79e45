#ifndef UPDATER_COMMANDS_CLEAR_UPDATE_H
#define UPDATER_COMMANDS_CLEAR_UPDATE_H

#include "updater/commands/command.h"

#include <string>

namespace updater::commands {

// clear-update: deletes the files an install set aside as "<name>.old" anywhere below the
// application folder. Always ends normally; its last line tells how it went.
class ClearUpdate final : public Command
{
public:
    ClearUpdate();

    void run() override;

private:
    std::string app_dir_;
};

} // namespace updater::commands

#endif // UPDATER_COMMANDS_CLEAR_UPDATE_H
