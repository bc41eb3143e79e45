#include "host/service_main.h"

#include "base/build_version.h"
#include "base/command_line.h"
#include "base/crash_dump.h"
#include "base/files/base_paths.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/sys_info_win.h"
#include "base/win/service_controller.h"
#include "base/win/session_enumerator.h"
#include "host/host_service_constants.h"
#include "host/server.h"
#include "host/service.h"
#include "host/system_report.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace host {

namespace {

constexpr char kVersionText[] = "0.7.0.14149";
// What the report says the build came from.
constexpr char kGitBranch[] = "master";

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

void writeSystemReport()
{
    const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();
    LOG(INFO) << "Command line: " << loggableCommandLine(command_line);
    LOG(INFO) << "Version: " << kVersionText;
    LOG(INFO) << "Git branch: " << kGitBranch;
    LOG(INFO) << "Git commit: " << base::kBuildGitCommit;
    LOG(INFO) << "OS: " << base::SysInfo::operatingSystemName()
              << " (version: " << base::SysInfo::operatingSystemVersion()
              << " arch: " << base::SysInfo::operatingSystemArchitecture() << ")";
    LOG(INFO) << "CPU: " << base::SysInfo::processorName()
              << " (vendor: " << base::SysInfo::processorVendor() << " packages: "
              << base::SysInfo::processorRelationCount(base::SysInfo::RelationProcessorPackage)
              << " cores: "
              << base::SysInfo::processorRelationCount(base::SysInfo::RelationProcessorCore)
              << " threads: " << ::sysconf(_SC_NPROCESSORS_ONLN) << ")";

    logMemoryStatus();
    logSessionReport();

    LOG(INFO) << "Active sessions";
    LOG(INFO) << kReportRule;
    for (base::win::SessionEnumerator enumerator; !enumerator.isAtEnd(); enumerator.advance())
    {
        LOG(INFO) << enumerator.sessionName() << " (id: " << enumerator.sessionId() << ", host: '"
                  << enumerator.hostName() << "', user: '" << enumerator.userName()
                  << "', domain: '" << enumerator.domainName() << "')";
    }
    LOG(INFO) << kReportRule;

    logEnvironmentNames();
}

void print(const char* message)
{
    std::cout << message << std::endl;
}

void stopService()
{
    base::win::ServiceController controller = base::win::ServiceController::open(kHostServiceName);
    if (!controller.isValid())
    {
        print("Failed to access the service. Not enough rights or service not installed.");
        return;
    }
    print(controller.stop() ? "The service has stopped successfully."
                            : "Failed to stop the service.");
}

void startService()
{
    base::win::ServiceController controller = base::win::ServiceController::open(kHostServiceName);
    if (!controller.isValid())
    {
        print("Failed to access the service. Not enough rights or service not installed.");
        return;
    }
    print(controller.start() ? "The service started successfully."
                             : "Failed to start the service.");
}

void installService()
{
    std::filesystem::path file_path;
    if (!base::BasePaths::currentExecFile(&file_path))
    {
        print("Failed to get the path to the executable.");
        return;
    }

    base::win::ServiceController controller =
        base::win::ServiceController::install(kHostServiceName, kHostServiceDisplayName, file_path);
    if (!controller.isValid())
    {
        print("Failed to install the service.");
        return;
    }
    // A failure is logged by the controller and changes nothing else.
    controller.setDescription(kHostServiceDescription);
    print("The service has been successfully installed.");
}

void removeService()
{
    if (base::win::ServiceController::isRunning(kHostServiceName))
        stopService();
    print(base::win::ServiceController::remove(kHostServiceName)
              ? "The service was successfully deleted."
              : "Failed to remove the service.");
}

void printHelp()
{
    std::cout << "Grunvel [switch]\n"
              << "Available switches:\n"
              << "\t--service --install\tInstall service\n"
              << "\t--service --remove\tRemove service\n"
              << "\t--service --start\tStart service\n"
              << "\t--service --stop\tStop service\n"
              << "\t--version\tShow version information\n"
              << "\t--help\tShow help\n";
    std::cout.flush();
}

int runProcessMode(const base::CommandLine& command_line)
{
    LOG(INFO) << "The host is starting as process";
    if (!command_line.hasSwitch(L"channel_id"))
    {
        LOG(ERROR) << "Channel id is not specified";
        return kExitFailure;
    }

    auto message_loop = std::make_unique<base::MessageLoop>(base::MessageLoop::TYPE_ASIO);
    auto server = std::make_unique<Server>(message_loop->taskRunner());
    server->start();
    message_loop->run();

    // Destroyed without stop(): the user sessions stop themselves as they go.
    server.reset();
    message_loop.reset();
    return kExitOk;
}

int run()
{
    base::CommandLine::init();
    const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();

    writeSystemReport();

    if (command_line.hasSwitch(L"process"))
        return runProcessMode(command_line);

    if (command_line.hasSwitch(L"service"))
    {
        if (command_line.hasSwitch(L"install"))
            installService();
        else if (command_line.hasSwitch(L"remove"))
            removeService();
        else if (command_line.hasSwitch(L"start"))
            startService();
        else if (command_line.hasSwitch(L"stop"))
            stopService();
        return kExitOk;
    }

    if (command_line.hasSwitch(L"version"))
    {
        std::cout << kVersionText;
        std::cout.flush();
        return kExitOk;
    }

    if (command_line.hasSwitch(L"help"))
    {
        printHelp();
        return kExitOk;
    }

    Service service;
    service.exec();
    return kExitOk;
}

} // namespace

int hostServiceMain(int /* argc */, wchar_t* /* argv */[])
{
    const bool logging_started = base::initLogging(base::LoggingSettings());
    base::installCrashDumpHandler(L"Grunvel");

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
