/*
 * Builds four batch scripts at compile time from shared string-literal macros and runs the one
 * that matches the command's kind. The macros are joined in the order the script executes them, so
 * a piece that uses a variable must follow the piece that sets it. run() takes the text from
 * scriptText(), writes it to a fixed script name and passes the project folder as the only
 * argument. The kind also selects the command's name, its help and the verb in its log lines.
 */
#include "updater/commands/remote_service.h"

#include "updater/commands/batch_script.h"
#include "updater/util/logger.h"

namespace updater::commands {

namespace {

// The first lines of the install, uninstall and update scripts: stop both services, name the
// folders, and give each service that has not stopped five seconds.
#define ORVINTA_STOP_SERVICES                     \
    "net stop \"velmora-host-service\"\n"         \
    "net stop \"VektService\"\n"                  \
    "\n"                                          \
    "set \"projDir=%*\"\n"                        \
    "set \"companyName=Kestrava LLC\"\n"          \
    "set \"folderName=Velmora Remote Service\"\n" \
    "set \"remoteServiceDir=Services\"\n"
// Needs companyName and remoteServiceDir from the piece above: %name% is replaced when the line is
// read, so setting them later would leave gaps in the path.
#define ORVINTA_VKT_PATH \
    "set \"vktPath=%ProgramFiles%\\%companyName%\\%remoteServiceDir%\\Remote\"\n"
#define ORVINTA_FENNIC_PATH \
    "set \"fennicNewPath=%ProgramFiles%\\%companyName%\\%remoteServiceDir%\\%folderName%\"\n"
// FIND leaves ERRORLEVEL 0 only when it matches, so a service whose state is not STOPPED, or that
// gives no state at all, costs one pause of five seconds. There is no loop: after at most two
// pauses, ten seconds together, the script goes on whatever the state is.
#define ORVINTA_WAIT_FOR_STOP                                                 \
    "sc query \"VektService\" | FIND \"STATE\" | FIND \"STOPPED\"\n"          \
    "IF %ERRORLEVEL% NEQ 0 (\n"                                               \
    "    timeout /T 5 /NOBREAK\n"                                             \
    ") \n"                                                                    \
    "sc query \"velmora-host-service\" | FIND \"STATE\" | FIND \"STOPPED\"\n" \
    "IF %ERRORLEVEL% NEQ 0 (\n"                                               \
    "    timeout /T 5 /NOBREAK\n"                                             \
    ")\n"                                                                     \
    "\n"
#define ORVINTA_HEAD \
    ORVINTA_STOP_SERVICES ORVINTA_VKT_PATH ORVINTA_FENNIC_PATH "\n" ORVINTA_WAIT_FOR_STOP
// The uninstaller runs only if its service is registered and stopped. It lies under vktPath, so
// this piece must come before the one that deletes that folder.
#define ORVINTA_UNINSTALL_OTHER                                      \
    "sc query \"VektService\" | FIND \"STATE\" | FIND \"STOPPED\"\n" \
    "IF %ERRORLEVEL% EQU 0 (\n"                                      \
    "    \"%vktPath%\\quorvex.exe\" /silentuninstall\n"              \
    ")\n"                                                            \
    "\n"
// The host folder is deleted and made again so that no file of an earlier install survives and the
// COPY that follows finds an existing folder.
#define ORVINTA_REMOVE_FOLDERS                    \
    "RD /s /q \"%ProgramFiles(x86)%\\Orvinta\"\n" \
    "RD /s /q \"%fennicNewPath%\"\n"              \
    "RD /s /q \"%vktPath%\"\n"                    \
    "\n"                                          \
    "MD \"%fennicNewPath%\"\n"

constexpr char kInstallScript[] = ORVINTA_HEAD ORVINTA_UNINSTALL_OTHER ORVINTA_REMOVE_FOLDERS
    "\n"
    "COPY \"%projDir%\\remote\" \"%fennicNewPath%\"\n"
    "\n"
    "\"%fennicNewPath%\\Grunvel.exe\" --service --install\n"
    "\n"
    "net start \"velmora-host-service\"\n"
    "del %0\n"
    "exit";

// The host program is copied in afresh because it has to be there to remove its own service; only
// then is the folder deleted for good. An uninstall therefore needs the project folder too.
constexpr char kUninstallScript[] = ORVINTA_HEAD ORVINTA_UNINSTALL_OTHER ORVINTA_REMOVE_FOLDERS
    "COPY \"%projDir%\\remote\" \"%fennicNewPath%\"\n"
    "\"%fennicNewPath%\\Grunvel.exe\" --service --remove\n"
    "RD /s /q \"%fennicNewPath%\"\n"
    "\n"
    "RD /s /q \"%ProgramFiles%\\Orvinta\"\n"
    "del %0\n"
    "exit";

// Unlike install, this calls the other uninstaller without asking for the service state. The
// service is removed and registered again before it is started.
constexpr char kUpdateScript[] = ORVINTA_HEAD
    "\"%vktPath%\\quorvex.exe\" /silentuninstall\n"
    "\n" ORVINTA_REMOVE_FOLDERS
    "\n"
    "COPY \"%projDir%\\remote\" \"%fennicNewPath%\"\n"
    "\n"
    "\"%fennicNewPath%\\Grunvel.exe\" --service --remove\n"
    "\"%fennicNewPath%\\Grunvel.exe\" --service --install\n"
    "\n"
    "net start \"velmora-host-service\"\n"
    "\n"
    "del %0\n"
    "exit";

// Leaves out vktPath, which it never uses, and copies the program only when the host folder is
// missing.
constexpr char kRestartScript[] = ORVINTA_STOP_SERVICES ORVINTA_FENNIC_PATH ORVINTA_WAIT_FOR_STOP
    "if not exist \"%fennicNewPath%\" (\n"
    "    MD \"%fennicNewPath%\"\n"
    "    COPY \"%projDir%\\remote\" \"%fennicNewPath%\"\n"
    ")\n"
    "\n"
    "net start \"velmora-host-service\"\n"
    "\n"
    "del %0\n"
    "exit\n";

#undef ORVINTA_STOP_SERVICES
#undef ORVINTA_VKT_PATH
#undef ORVINTA_FENNIC_PATH
#undef ORVINTA_WAIT_FOR_STOP
#undef ORVINTA_HEAD
#undef ORVINTA_UNINSTALL_OTHER
#undef ORVINTA_REMOVE_FOLDERS

struct KindTexts
{
    const char* name;
    const char* help;
    const char* verb; // in the start and finish lines
};

KindTexts textsOf(RemoteServiceCommand::Kind kind)
{
    switch (kind)
    {
        case RemoteServiceCommand::Kind::INSTALL:
            return {"InstallRemoteService", "Install remote service", "install"};
        case RemoteServiceCommand::Kind::UNINSTALL:
            return {"UninstallRemoteService", "Uninstall remote service", "uninstall"};
        case RemoteServiceCommand::Kind::UPDATE:
            return {"UpdateRemoteService", "Update remote service", "update"};
        case RemoteServiceCommand::Kind::RESTART:
            return {"RestartRemoteService", "Restart remote service", "restart"};
    }
    // Reached only by a value outside the enumerators; the empty strings keep the pointers valid
    // for the std::string built from them.
    return {"", "", ""};
}

} // namespace

// The base class is initialised before kind_, so its arguments must come from the parameter and
// not from the member.
RemoteServiceCommand::RemoteServiceCommand(Kind kind)
    : Command(textsOf(kind).name, textsOf(kind).help), kind_(kind)
{
    addBase64Option("-p,--projDir", &proj_dir_, "Project dir");
    addBase64Option("-l,--localDir", &local_dir_, "Local dir");
}

// static
std::string_view RemoteServiceCommand::scriptText(Kind kind)
{
    switch (kind)
    {
        case Kind::INSTALL:
            return kInstallScript;
        case Kind::UNINSTALL:
            return kUninstallScript;
        case Kind::UPDATE:
            return kUpdateScript;
        case Kind::RESTART:
            return kRestartScript;
    }
    return {};
}

void RemoteServiceCommand::run()
{
    const std::string verb = textsOf(kind_).verb;
    // The restart line names the local folder alone, although the script still receives the
    // project folder.
    if (kind_ == Kind::RESTART)
        util::Logger::log("Start restart remote service " + local_dir_);
    else
        util::Logger::log("Start " + verb + " remote service " + proj_dir_ + ", " + local_dir_);

    // The client names a local folder; the script goes into the service's own.
    const std::string path = scriptPath(kRemoteServiceScriptName);
    if (!writeScriptFile(path, scriptText(kind_)))
        util::Logger::log("Failed to create a file: " + path);
    // An empty path means there is no script to run. The finish line below is logged in that case
    // as well, so it does not prove that anything ran.
    if (!path.empty())
        runScript(path, {proj_dir_});

    util::Logger::log("Finish " + verb + " remote service");
}

} // namespace updater::commands
