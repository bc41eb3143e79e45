/*
 * Polls the application's process until it is gone, then starts the launcher found through the
 * application folder, with the arguments that were passed in.
 */
#include "updater/commands/restart_app.h"

#include "native/context_platform.h"
#include "native/path.h"
#include "updater/commands/launcher.h"

namespace updater::commands {

namespace {

constexpr int32_t kAppClosePollSeconds = 2;

} // namespace

RestartApp::RestartApp() : Command("restart-app", "Close and restart app")
{
    addBase64Option("-a,--appDir", &app_dir_, "Application installation dir")->required();
    add_option("-p,--appPid", app_pid_, "App process PID")->required();
    addApplicationArguments(&app_args_);
    add_flag("-s,--silent", silent_, "Run silent");
}

void RestartApp::echoWithSilent(std::string_view text) const
{
    if (!silent_)
        print(text);
}

void RestartApp::run()
{
    // A PID of 0 skips the wait. Otherwise the loop has no upper limit: the launcher is not
    // started while the process lives, and may start up to one poll interval after it ends.
    if (app_pid_ != 0)
    {
        echoWithSilent("RESTART | WAITING | Waiting app closes...");
        while (native::ContextPlatform::isProcessAlive(app_pid_))
        {
            echoWithSilent("RESTART | INFO | Waiting...");
            native::ContextPlatform::sleep(kAppClosePollSeconds);
        }
    }
    echoWithSilent("RESTART | RESTART | Starting app...");
    native::ContextPlatform::runProcess(std::nullopt, launcherPath(app_dir_), true, app_args_);
}

} // namespace updater::commands
