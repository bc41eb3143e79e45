#ifndef UPDATER_COMMANDS_REMOTE_SERVICE_H
#define UPDATER_COMMANDS_REMOTE_SERVICE_H

#include "updater/commands/command.h"

#include <string>
#include <string_view>

// The commands that install, uninstall, update and restart the host service
// ("velmora-host-service") by writing the script "PYXAsService.bat" and running it. They are
// not sub-commands of the command line: the service builds one and parses its arguments
// ("-p" project folder, "-l" local folder, both Base64), then runs it.

namespace updater::commands {

class RemoteServiceCommand : public Command
{
public:
    enum class Kind
    {
        INSTALL,
        UNINSTALL,
        UPDATE,
        RESTART
    };

    explicit RemoteServiceCommand(Kind kind);

    // Logs its start, writes and runs the script, logs its end; reports nothing.
    void run() override;

    // The text of the script of |kind|, byte for byte.
    static std::string_view scriptText(Kind kind);

private:
    const Kind kind_;
    std::string proj_dir_;
    std::string local_dir_;
};

class InstallRemoteService final : public RemoteServiceCommand
{
public:
    InstallRemoteService() : RemoteServiceCommand(Kind::INSTALL) {}
};

class UninstallRemoteService final : public RemoteServiceCommand
{
public:
    UninstallRemoteService() : RemoteServiceCommand(Kind::UNINSTALL) {}
};

class UpdateRemoteService final : public RemoteServiceCommand
{
public:
    UpdateRemoteService() : RemoteServiceCommand(Kind::UPDATE) {}
};

class RestartRemoteService final : public RemoteServiceCommand
{
public:
    RestartRemoteService() : RemoteServiceCommand(Kind::RESTART) {}
};

// The name of the host-service script.
inline constexpr char kRemoteServiceScriptName[] = "PYXAsService.bat";

} // namespace updater::commands

#endif // UPDATER_COMMANDS_REMOTE_SERVICE_H
