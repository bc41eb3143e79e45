/*
 * Replaces the installed updater service by means of a batch script. run() writes the constant
 * script text to a file and starts it with the project and application folders as its arguments;
 * the script does the actual work of stopping, copying, registering and starting. The copy steps
 * share one macro that repeats a failed copy a limited number of times.
 */
#include "updater/commands/update_updater_service.h"

#include "native/known_folders.h"
#include "updater/commands/batch_script.h"
#include "updater/util/logger.h"

namespace updater::commands {

namespace {

// cmd expands %counter% when it reads the whole bracketed block, before "set /a" runs, so the test
// sees the value from before the decrement. With a start of 3, failed copies test 3, 2, 1 and 0,
// which makes four attempts with a five second pause after each. When they are used up, the script
// goes on with the next step.
#define ORVINTA_COPY_WITH_RETRIES(label, source, counter) \
    ":" label                                             \
    "\n"                                                  \
    "COPY \"" source                                      \
    "\" \"%servicePath%\"\n"                              \
    "IF %ERRORLEVEL% NEQ 0 (\n"                           \
    "    timeout /t 5 /nobreak >nul\n"                    \
    "    set /a " counter                                 \
    "-=1\n"                                               \
    "    if %" counter                                    \
    "% leq 0 (\n"                                         \
    "        echo The timeout has expired.\n"             \
    "    ) else (\n"                                      \
    "        goto " label                                 \
    "\n"                                                  \
    "    )\n"                                             \
    ")\n"

// The service is stopped first because Windows does not let the program file of a running process
// be deleted. The new updater.exe itself does the uninstall and install, so it must be copied
// before. The script deletes its own file near the end.
constexpr char kServiceUpdateScript[] =
    "net stop \"VelmoraUpdater\"\n"
    "set timeoutCopyVcruntime=3\n"
    "set timeoutCopyUpdater=3\n"
    "set timeoutCopyLibcurl=3\n"
    "set \"projDir=%~1\"\n"
    "set \"appDir=%~2\"\n"
    "set \"companyName=Kestrava LLC\"\n"
    "set \"folderName=Velmora Updater Service\"\n"
    "set \"services=Services\"\n"
    "set \"servicePath=%ProgramFiles%\\%companyName%\\%services%\\%folderName%\"\n"
    "\n"
    "timeout /t 5 /nobreak >nul\n"
    "\n"
    "RD /s /q \"%servicePath%\"\n"
    "MD \"%servicePath%\"\n"
    "\n" ORVINTA_COPY_WITH_RETRIES("copyVcruntime", "%appDir%\\runtime\\bin\\vcruntime140.dll",
                                   "timeoutCopyVcruntime")
    "\n" ORVINTA_COPY_WITH_RETRIES("copyUpdater", "%projDir%\\updater.exe", "timeoutCopyUpdater")
    "\n" ORVINTA_COPY_WITH_RETRIES("copyLibcurl", "%projDir%\\libcurl.dll", "timeoutCopyLibcurl")
    "\n"
    "\"%servicePath%\\updater.exe\" service uninstall\n"
    "\"%servicePath%\\updater.exe\" service install\n"
    "\n"
    "net start \"VelmoraUpdater\"\n"
    "del %0\n"
    "exit";

#undef ORVINTA_COPY_WITH_RETRIES

std::string serviceFolder()
{
    // Has to name the same folder as servicePath in the script, which puts it together from its
    // own variables.
    return native::programFilesFolder() + "/Kestrava LLC/Services/Velmora Updater Service";
}

} // namespace

UpdateUpdaterService::UpdateUpdaterService()
    : Command("UpdateUpdaterService", "Update updater service")
{
    addBase64Option("-a,--appDir", &app_dir_, "Application installation dir");
    addBase64Option("-p,--projDir", &proj_dir_, "Project dir");
    addBase64Option("-l,--localDir", &local_dir_, "Local dir");
}

// static
std::string_view UpdateUpdaterService::scriptText()
{
    return kServiceUpdateScript;
}

void UpdateUpdaterService::run()
{
    util::Logger::log("Start update updater service " + proj_dir_ + ", " + local_dir_);

    const std::string path = scriptPath(kUpdaterServiceScriptName);
    if (!writeScriptFile(path, scriptText()))
        util::Logger::log("Failed to create a file: " + path);
    if (!path.empty())
        runScript(path, {proj_dir_, app_dir_}, serviceFolder());

    util::Logger::log("Finish update updater service");
}

} // namespace updater::commands
