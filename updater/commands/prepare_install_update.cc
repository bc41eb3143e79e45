/*
 * Puts the batch script run.bat into the application folder; starting it is not done here. The
 * constructor binds the command-line options to members that run() reads, so the arguments have to
 * be parsed first. File errors go to the log and run() still returns normally, so a caller cannot
 * tell from the return whether the script was written.
 */
#include "updater/commands/prepare_install_update.h"

#include "native/file.h"
#include "updater/util/logger.h"

namespace updater::commands {

namespace {

// The leading slash is needed because the name is appended directly to app_dir_: "/srv/app"
// becomes "/srv/app/run.bat".
constexpr char kScriptName[] = "/run.bat";

// A script of the Windows command interpreter; its lines end in LF alone.
constexpr std::string_view kScript =
    "@echo off\n"
    "setlocal enabledelayedexpansion\n"
    "set \"projDir=%1\"\n"
    "set \"updateDir=%2\"\n"
    "cd /d \"%updateDir%\"\n"
    " set timeout=20\n"
    "\n"
    ":check\n"
    "set \"filesFound=0\"\n"
    "\n"
    "if exist backup (\n"
    "    set \"filesFound=1\"\n"
    ")\n"
    "\n"
    "if %filesFound% equ 1 (\n"
    "    echo Waiting...\n"
    "    timeout /t 1 /nobreak >nul\n"
    "    set /a timeout-=1\n"
    "\n"
    "    if %timeout% leq 0 (\n"
    "        echo Work script finish due to timeout.\n"
    "        endlocal\n"
    "        exit /b\n"
    "    )\n"
    "\n"
    "    goto check\n"
    ")\n"
    "cd /d \"%projDir%\"\n"
    "echo Work script finish.\n"
    "endlocal\n"
    "del %0";

} // namespace

PrepareInstallUpdate::PrepareInstallUpdate()
    : Command("prepare-install-update", "Preparing to install the update")
{
    addBase64Option("-a,--appDir", &app_dir_, "Application installation dir")->required();
    addBase64Option("-i,--updateDir", &update_dir_, "Directory with downloaded update")->required();
    addApplicationArguments(&app_args_);
    add_flag("-s,--silent", silent_, "Run silent");
    addBase64Option("-l,--logDir", &log_dir_, "Directory for update log");
    add_flag("-r,--withRuntime", with_runtime_,
             "If flag is set then installation process will be do on runtime without waiting for "
             "an exit the application");
}

// static
std::string_view PrepareInstallUpdate::scriptText()
{
    return kScript;
}

void PrepareInstallUpdate::run()
{
    constexpr std::string_view kBegin = "BEGIN | Updater start work";
    if (!silent_)
        print(kBegin);
    util::Logger::log(kBegin);
    // With this flag the install does not wait for the application to exit, so no wait script is
    // written.
    if (with_runtime_)
        return;

    const std::string path = app_dir_ + kScriptName;
    native::files::File script(path);
    // create() gives a true value on failure, the reverse of open() and write() below.
    if (script.create())
    {
        util::Logger::log("Failed to create a file: " + path);
        return;
    }
    // The write is tried only after a successful open. The length comes from the string_view, so
    // the literal's closing NUL stays out of the file.
    if (!script.open("w") ||
        !script.platform().write({reinterpret_cast<const uint8_t*>(kScript.data()), kScript.size()}))
    {
        util::Logger::log("Failed to write a file: " + path);
    }
    script.close();
}

} // namespace updater::commands
