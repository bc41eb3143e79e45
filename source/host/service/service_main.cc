#include "host/service/service_main.h"

#include "base/build_version.h"
#include "base/command_line.h"
#include "base/crash_dump.h"
#include "base/files/base_paths.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/program_switches.h"
#include "base/stop_signal.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "base/win/service_controller.h"
#include "base/win/service_manager_win.h"
#include "host/service/host_service_constants.h"
#include "host/service/server.h"
#include "host/service/service.h"
#include "host/shared/desktop_backends.h"
#include "host/shared/system_report.h"

#include <algorithm>
#include <filesystem>
#include <exception>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace host {

namespace {

// What the report says the build came from.
constexpr char kGitBranch[] = "master";

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

// After a stop signal has ended the sessions, the loop runs this long more, so that the closes
// already under way reach the relay and the agents before the process ends.
constexpr std::chrono::milliseconds kStopGrace{250};

void writeSystemReport()
{
    const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();
    LOG(INFO) << "Command line: " << loggableCommandLine(command_line);
    logBuild(kGitBranch);
    logMachine();
    logMemoryStatus();
    logSessionReport();
    logActiveSessions();
    logEnvironmentNames();
}

void print(const char* message)
{
    std::cout << message << std::endl;
}

// One line on standard error saying which job failed and why; the job's own message has gone to
// standard output already. Answers the failure's exit code.
int reportFailure(const std::string& what, const std::string& why)
{
    return base::reportProgramFailure("Grunvel", what, why);
}

int reportServiceFailure(const std::string& what)
{
    return reportFailure(what + " \"" + base::utf8FromWide(kHostServiceName) + "\"",
                         base::win::serviceErrorText(base::lastError()));
}

int stopService()
{
    base::win::ServiceController controller = base::win::ServiceController::open(kHostServiceName);
    if (!controller.isValid())
    {
        print("Failed to access the service. Not enough rights or service not installed.");
        return reportServiceFailure("cannot open the service");
    }
    if (!controller.stop())
    {
        print("Failed to stop the service.");
        return reportServiceFailure("cannot stop the service");
    }
    print("The service has stopped successfully.");
    return kExitOk;
}

int startService()
{
    base::win::ServiceController controller = base::win::ServiceController::open(kHostServiceName);
    if (!controller.isValid())
    {
        print("Failed to access the service. Not enough rights or service not installed.");
        return reportServiceFailure("cannot open the service");
    }
    if (!controller.start())
    {
        print("Failed to start the service.");
        return reportServiceFailure("cannot start the service");
    }
    print("The service started successfully.");
    return kExitOk;
}

int installService()
{
    std::filesystem::path file_path;
    if (!base::BasePaths::currentExecFile(&file_path))
    {
        print("Failed to get the path to the executable.");
        return reportFailure("cannot install the service",
                             "the path of the running program cannot be read");
    }

    base::win::ServiceController controller =
        base::win::ServiceController::install(kHostServiceName, kHostServiceDisplayName, file_path);
    if (!controller.isValid())
    {
        print("Failed to install the service.");
        return reportServiceFailure("cannot install the service");
    }
    // A failure is logged by the controller and changes nothing else.
    controller.setDescription(kHostServiceDescription);
    print("The service has been successfully installed.");
    return kExitOk;
}

int removeService()
{
    if (base::win::ServiceController::isRunning(kHostServiceName))
        stopService();
    if (!base::win::ServiceController::remove(kHostServiceName))
    {
        print("Failed to remove the service.");
        return reportServiceFailure("cannot remove the service");
    }
    print("The service was successfully deleted.");
    return kExitOk;
}

constexpr char kUsage[] =
    "Grunvel [switch]\n"
    "Available switches:\n"
    "\t--service --install\tInstall service\n"
    "\t--service --remove\tRemove service\n"
    "\t--service --start\tStart service\n"
    "\t--service --stop\tStop service\n"
    "\t--version\tShow version information\n"
    "\t--help\tShow help\n";

int runProcessMode(const base::CommandLine& command_line)
{
    LOG(INFO) << "The host is starting as process";
    if (!command_line.hasSwitch(L"channel_id") || command_line.switchValue(L"channel_id").empty())
    {
        return reportFailure("cannot run as a process", "--channel_id=<id> is missing");
    }

    auto message_loop = std::make_unique<base::MessageLoop>(base::MessageLoop::TYPE_ASIO);
    std::shared_ptr<base::TaskRunner> task_runner = message_loop->taskRunner();
    auto server = std::make_unique<Server>(task_runner);
    if (!server->start())
    {
        const uint32_t error = base::lastError();
        server.reset();
        message_loop.reset();
        return reportFailure(
            "cannot connect to the application's pipe of channel id \"" +
                base::utf8FromWide(command_line.switchValue(L"channel_id")) + "\"",
            error != 0 ? base::systemErrorText(error) : "the pipe cannot be opened");
    }

    // A stop signal ends the sessions as the application's own end would, then the loop.
    base::StopSignalWatcher stop_watcher(task_runner, [&server, task_runner]() {
        server->stop();
        task_runner->postDelayedTask([task_runner]() { task_runner->postQuit(); }, kStopGrace);
    });
    message_loop->run();

    // Destroyed without stop() after the pipe's end: the user sessions stop themselves as they go.
    server.reset();
    message_loop.reset();
    return kExitOk;
}

int run()
{
    const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();

    writeSystemReport();

    if (command_line.hasSwitch(L"process"))
        return runProcessMode(command_line);

    if (command_line.hasSwitch(L"service"))
    {
        if (command_line.hasSwitch(L"install"))
            return installService();
        if (command_line.hasSwitch(L"remove"))
            return removeService();
        if (command_line.hasSwitch(L"start"))
            return startService();
        if (command_line.hasSwitch(L"stop"))
            return stopService();
        std::cerr << "Grunvel: --service needs one of --install, --remove, --start, --stop"
                  << std::endl;
        return base::kExitUsage;
    }

    if (command_line.hasSwitch(L"version"))
    {
        // One line, as a program's version is at a terminal.
        std::cout << base::kBuildVersion << std::endl;
        return kExitOk;
    }

    if (command_line.hasSwitch(L"help") || command_line.hasSwitch(L"h"))
    {
        std::cout << kUsage << std::flush;
        return kExitOk;
    }

    Service service;
    const uint32_t error = service.exec();
    if (error != 0)
    {
        // Started by hand: only the service layer runs the service mode.
        return reportFailure(
            "cannot run as the service \"" + base::utf8FromWide(kHostServiceName) + "\"",
            error == base::win::kErrorFailedServiceControllerConnect
                ? "not started by the service layer (--help lists the switches)"
                : base::win::serviceErrorText(error));
    }
    return kExitOk;
}

} // namespace

int hostServiceMain(int /* argc */, wchar_t* /* argv */[])
{
    // A switch it does not take is answered first, before anything is logged: it is a mistake
    // that would otherwise start the service mode, which ends at once outside the service layer.
    base::CommandLine::init();
    const std::wstring unknown =
        base::unknownSwitch(*base::CommandLine::forCurrentProcess(),
                            {L"process", L"channel_id", L"service", L"install", L"remove", L"start",
                             L"stop", L"version", L"help", L"h"});
    if (!unknown.empty())
    {
        std::cerr << "Grunvel: unknown switch --" << base::utf8FromWide(unknown)
                  << " (--help lists the switches)" << std::endl;
        return base::kExitUsage;
    }

    const bool logging_started = base::initLogging(base::LoggingSettings());
    base::installCrashDumpHandler(L"Grunvel");
    // The service makes no backend itself, but asks which one would serve a user's session
    // before it starts an agent there.
    host::registerDesktopBackends();

    int result = kExitFailure;
    try
    {
        result = run();
    }
    catch (const std::exception& error)
    {
        LOG(ERROR) << "Exception in main: " << error.what();
        result = kExitFailure;
    }

    if (logging_started)
        base::shutdownLogging();
    return result;
}

} // namespace host
