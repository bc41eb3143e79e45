/*
 * Runs the host executable from start to exit: it starts logging, installs the crash handler, logs
 * a report on the machine, its sessions and the environment, and then does the one job its
 * switches select. hostServiceMain wraps run, which has to initialize the command line before the
 * report or a switch test reads it. The switches are tested in the order process, service,
 * version, help; with none of them a Service is executed. Answers for a person at the console go
 * to standard output, diagnostics to the log.
 */
#include "host/service_main.h"

#include "base/build_version.h"
#include "base/command_line.h"
#include "base/crash_dump.h"
#include "base/environment.h"
#include "base/files/base_paths.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/string_util.h"
#include "base/strings/unicode.h"
#include "base/sys_info_win.h"
#include "base/system_error.h"
#include "base/win/login_session_win.h"
#include "base/win/service_controller.h"
#include "base/win/session_enumerator.h"
#include "base/win/session_info.h"
#include "host/host_service_constants.h"
#include "host/server.h"
#include "host/service.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace host {

namespace {

// Shared by the report and --version, so both give the same text.
constexpr char kVersionText[] = "0.7.0.14149";
// What the report says the build came from.
constexpr char kGitBranch[] = "master";

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

// The user part of the address space of a 64-bit process (47 bits), as the system reports the
// virtual memory a process may use when no limit is set.
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

// The line around each list of the report.
constexpr char kReportRule[] = "#####################################################";

// GetUserNameW's buffer, in characters with the terminator.
constexpr size_t kUserNameBufferSize = 64;

// Values of channel ids are left out of the log: whoever reads the log must not be able to
// open the pipes.
constexpr std::wstring_view kHiddenSwitch = L"channel_id";
constexpr wchar_t kHiddenValue[] = L"<hidden>";

// Rebuilds the command line from argv, quoted and joined with single spaces, and replaces the
// value of a channel_id switch written as name=value. For example --channel_id=1.2.3 becomes
// --channel_id=<hidden> before quoting.
std::wstring loggableCommandLine(const base::CommandLine& command_line)
{
    const base::CommandLine::StringVector& argv = command_line.argv();
    std::wstring result;
    for (size_t i = 0; i < argv.size(); ++i)
    {
        std::wstring argument = argv[i];
        // Argument 0 is the program itself: it is not examined as a switch and gets no space in
        // front.
        if (i != 0)
        {
            // Lowered only for the comparison; the log keeps the spelling of the original. The
            // offsets found in this copy are applied to the original below, so lowering has to
            // keep the length.
            const std::wstring lower = base::toLowerInvariant(argument);
            size_t name_begin = 0;
            // The longest prefix comes first: if "-" were tried before "--", the name in
            // --channel_id would be read as "-channel_id" and its value would reach the log.
            for (std::wstring_view prefix : {L"--", L"-", L"/"})
            {
                if (lower.starts_with(prefix))
                {
                    name_begin = prefix.size();
                    break;
                }
            }
            // For --channel_id=1.2.3 name_begin is 2 and the separator is at 12, so the 10
            // characters between them are compared. A name_begin of 0 means there was no prefix
            // and the argument is not a switch.
            const size_t separator = lower.find(L'=', name_begin);
            if (name_begin != 0 && separator != std::wstring::npos &&
                std::wstring_view(lower).substr(name_begin, separator - name_begin) ==
                    kHiddenSwitch)
            {
                // The + 1 keeps the equals sign, so the log still shows that a value was given.
                argument = argument.substr(0, separator + 1) + kHiddenValue;
            }
            result += L' ';
        }
        result += base::CommandLine::quoteArgument(argument);
    }
    return result;
}

// The three pairs of GlobalMemoryStatusEx, in bytes.
struct MemoryStatus
{
    uint64_t total_physical = 0;
    uint64_t free_physical = 0;
    uint64_t total_page_file = 0;
    uint64_t free_page_file = 0;
    uint64_t total_virtual = 0;
    uint64_t free_virtual = 0;
};

// Physical memory and swap from sysinfo; the page file is memory and swap together, as the
// system's commit limit is; the virtual memory is this process's address space and what of it
// is not mapped.
bool memoryStatus(MemoryStatus* status)
{
    // The only call whose failure fails the whole function; *status is then left as the caller
    // passed it.
    struct sysinfo info = {};
    if (::sysinfo(&info) != 0)
    {
        // Moves errno to where the caller's PLOG is to find it, before another call can overwrite
        // it.
        base::setLastErrorFromErrno();
        return false;
    }
    // sysinfo counts in blocks of mem_unit bytes: 4194304 blocks of 4096 bytes are 16 GiB. The
    // 64-bit type makes the products 64 bits wide whatever the width of the counters.
    const uint64_t unit = info.mem_unit;
    status->total_physical = info.totalram * unit;
    status->free_physical = info.freeram * unit;
    status->total_page_file = (info.totalram + info.totalswap) * unit;
    status->free_page_file = (info.freeram + info.freeswap) * unit;

    status->total_virtual = kUserAddressSpace;
    struct rlimit limit = {};
    // A limit that cannot be read is treated like no limit, and a limit above the address space is
    // cut down to it.
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        status->total_virtual = std::min<uint64_t>(limit.rlim_cur, kUserAddressSpace);

    // The first number in statm is the size of the mapped address space in pages. If the file
    // cannot be read this stays 0 and the whole space is reported as free.
    uint64_t mapped_pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> mapped_pages;
    const uint64_t mapped = mapped_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // The subtraction is unsigned and would wrap to a huge number. Mapped memory can exceed the
    // total when the limit was lowered after the memory had been mapped.
    status->free_virtual = mapped < status->total_virtual ? status->total_virtual - mapped : 0;
    return true;
}

// Shifting by 20 divides by 1048576 and rounds down, so 16 GiB is written as 16384MB. Both amounts
// have the same type: swapping them at a call would compile.
void logMemoryLine(const char* name, uint64_t total, uint64_t free)
{
    LOG(INFO) << name << (total >> 20) << "MB (free: " << (free >> 20) << "MB)";
}

// Needs CommandLine::init to have run. The parts do not depend on one another: one that fails
// leaves a warning and the report goes on.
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
    // The thread count is the number of processors online now, asked from sysconf; the other
    // values come from SysInfo.
    LOG(INFO) << "CPU: " << base::SysInfo::processorName()
              << " (vendor: " << base::SysInfo::processorVendor() << " packages: "
              << base::SysInfo::processorRelationCount(base::SysInfo::RelationProcessorPackage)
              << " cores: "
              << base::SysInfo::processorRelationCount(base::SysInfo::RelationProcessorCore)
              << " threads: " << ::sysconf(_SC_NPROCESSORS_ONLN) << ")";

    MemoryStatus memory;
    if (memoryStatus(&memory))
    {
        logMemoryLine("Total physical memory: ", memory.total_physical, memory.free_physical);
        logMemoryLine("Total page file: ", memory.total_page_file, memory.free_page_file);
        logMemoryLine("Total virtual memory: ", memory.total_virtual, memory.free_virtual);
    }
    else
    {
        // The warnings in this function name Windows calls, while the values here come from
        // sysinfo and the user name below from getpwuid.
        PLOG(WARNING) << "GlobalMemoryStatusEx failed";
    }

    uint32_t session_id = 0;
    if (!base::win::processIdToSessionId(::getpid(), &session_id))
    {
        PLOG(WARNING) << "ProcessIdToSessionId failed";
    }
    else
    {
        base::win::SessionInfo session_info(session_id);
        if (!session_info.isValid())
        {
            LOG(WARNING) << "Unable to get session info";
        }
        else
        {
            LOG(INFO) << "Process session ID: " << session_id;
            LOG(INFO) << "Running in user session: '" << session_info.userName() << "'";
            LOG(INFO) << "Session connect state: "
                      << base::win::SessionInfo::connectStateToString(session_info.connectState());
            LOG(INFO) << "WinStation name: '" << session_info.winStationName() << "'";
            LOG(INFO) << "Domain name: '" << session_info.domain() << "'";
        }
    }

    std::string user_name;
    // The effective user, whose rights the process acts with. The entry belongs to the C library
    // and may be overwritten by a later lookup, so the name is copied.
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry)
    {
        base::setLastErrorFromErrno();
        PLOG(WARNING) << "GetUserNameW failed";
    }
    else if (std::strlen(entry->pw_name) >= kUserNameBufferSize)
    {
        // The limit counts the terminator: a name of 63 characters passes, one of 64 ends here. No
        // system call failed, so the error for PLOG is set by hand.
        base::setSystemError(ENAMETOOLONG);
        PLOG(WARNING) << "GetUserNameW failed";
    }
    else
    {
        user_name = entry->pw_name;
    }
    // Written after a failed lookup too, then with an empty name.
    LOG(INFO) << "Running as user: '" << user_name << "'";

    LOG(INFO) << "Active console session ID: " << base::win::activeConsoleSessionId();
    LOG(INFO) << "Computer name: '" << base::SysInfo::computerName() << "'";

    LOG(INFO) << "Active sessions";
    LOG(INFO) << kReportRule;
    for (base::win::SessionEnumerator enumerator; !enumerator.isAtEnd(); enumerator.advance())
    {
        LOG(INFO) << enumerator.sessionName() << " (id: " << enumerator.sessionId() << ", host: '"
                  << enumerator.hostName() << "', user: '" << enumerator.userName()
                  << "', domain: '" << enumerator.domainName() << "')";
    }
    LOG(INFO) << kReportRule;

    // Values may hold secrets: only the names are written.
    LOG(INFO) << "Environment variables";
    LOG(INFO) << kReportRule;
    for (const auto& [name, value] : base::environmentVariables())
        LOG(INFO) << name;
    LOG(INFO) << kReportRule;
}

void print(const char* message)
{
    std::cout << message << std::endl;
}

// Serves --stop and is also the first step of removeService. Opening and stopping fail with
// different messages, so the user can tell missing rights or a missing service from a service that
// did not stop.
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

// Registers the path of the executable that is running now, so the command has to be run from the
// place where the program is to stay.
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

// A running service is stopped first, which prints a line of its own. Removal is tried even if
// that stop failed.
void removeService()
{
    if (base::win::ServiceController::isRunning(kHostServiceName))
        stopService();
    print(base::win::ServiceController::remove(kHostServiceName)
              ? "The service was successfully deleted."
              : "Failed to remove the service.");
}

// Leaves out --process, which run also accepts.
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

// Runs the server on the calling thread and returns when the message loop ends. Only the presence
// of channel_id is checked here; its value is not read in this function.
int runProcessMode(const base::CommandLine& command_line)
{
    LOG(INFO) << "The host is starting as process";
    if (!command_line.hasSwitch(L"channel_id"))
    {
        LOG(ERROR) << "Channel id is not specified";
        return kExitFailure;
    }

    auto message_loop = std::make_unique<base::MessageLoop>(base::MessageLoop::TYPE_ASIO);
    // The server is built with the loop's task runner, so the loop has to exist first. start()
    // comes before run(), because run() holds this thread until the loop is told to end.
    auto server = std::make_unique<Server>(message_loop->taskRunner());
    server->start();
    message_loop->run();

    // Destroyed without stop(): the user sessions stop themselves as they go.
    server.reset();
    // Goes last, since the server held the task runner of this loop while it was being destroyed.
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
        // If several of these switches are given, the first in this order wins; --service alone
        // does nothing. The outcome is told by the printed text, not by the exit code.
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

// The arguments are not used: CommandLine::init takes none and finds the command line itself.
int hostServiceMain(int /* argc */, wchar_t* /* argv */[])
{
    // Logging starts before anything that writes to the log, and the result is kept so that only a
    // log that was started is shut down.
    const bool logging_started = base::initLogging(base::LoggingSettings());
    base::installCrashDumpHandler(L"Grunvel");

    int result = kExitFailure;
    // A std::exception ends here with its text in the log and exit code 1, so the shutdown of the
    // log below still runs.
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
