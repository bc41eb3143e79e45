/*
 * Describes the running process and its machine in the log: build, hardware, memory, sessions,
 * user and the names of environment variables. The logging functions share no state, so they can
 * be called separately and in any order. Where a memory, session or user query fails, a warning
 * takes the place of the details and the report goes on. loggableCommandLine() differs in that it
 * returns its text to the caller, with the values of channel ids replaced.
 */
#include "host/shared/system_report.h"

#include "base/build_version.h"
#include "base/command_line.h"
#include "base/environment.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/sys_info_win.h"
#include "base/system_error.h"
#include "base/win/login_session_win.h"
#include "base/win/session_enumerator.h"
#include "base/win/session_info.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace host {

namespace {

// The user part of the address space of a 64-bit process (47 bits), as the system reports the
// virtual memory a process may use when no limit is set.
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

// GetUserNameW's buffer, in characters with the terminator.
constexpr size_t kUserNameBufferSize = 64;

// Values of channel ids are left out of the log: whoever reads the log must not be able to
// open the pipes.
constexpr std::wstring_view kHiddenSwitch = L"channel_id";
constexpr wchar_t kHiddenValue[] = L"<hidden>";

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
    struct sysinfo info = {};
    if (::sysinfo(&info) != 0)
    {
        // Saves errno as the last error before returning, so that the caller's PLOG comes after it
        // has been recorded.
        base::setLastErrorFromErrno();
        return false;
    }
    // sysinfo counts memory in units of mem_unit bytes. Holding the unit in 64 bits makes the
    // products below 64-bit too: 2097152 units of 4096 bytes give 8 GB.
    const uint64_t unit = info.mem_unit;
    status->total_physical = info.totalram * unit;
    status->free_physical = info.freeram * unit;
    status->total_page_file = (info.totalram + info.totalswap) * unit;
    status->free_page_file = (info.freeram + info.freeswap) * unit;

    status->total_virtual = kUserAddressSpace;
    // A soft limit on the address space lowers the total: 4 GB gives 4 GB, while a limit above 47
    // bits is cut back to 47. If the query fails or no limit is set, the full address space
    // stands.
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        status->total_virtual = std::min<uint64_t>(limit.rlim_cur, kUserAddressSpace);

    // The first number in statm is the size of the process's mappings in pages. If it cannot be
    // read the count stays 0, and the free amount then equals the total.
    uint64_t mapped_pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> mapped_pages;
    const uint64_t mapped = mapped_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // The subtraction is unsigned, so without this check a process that has mapped more than its
    // limit would report a huge free amount instead of 0.
    status->free_virtual = mapped < status->total_virtual ? status->total_virtual - mapped : 0;
    return true;
}

void logMemoryLine(const char* name, uint64_t total, uint64_t free)
{
    // Shifting by 20 turns bytes into whole megabytes, rounding down: 1.5 MB is logged as 1MB.
    LOG(INFO) << name << (total >> 20) << "MB (free: " << (free >> 20) << "MB)";
}

} // namespace

std::wstring loggableCommandLine(const base::CommandLine& command_line)
{
    const base::CommandLine::StringVector& argv = command_line.argv();
    std::wstring result;
    for (size_t i = 0; i < argv.size(); ++i)
    {
        std::wstring argument = argv[i];
        // The first argument is the program itself, so it is not searched for a switch and gets no
        // space before it.
        if (i != 0)
        {
            // Matching is done on a lowercase copy, so the argument keeps its own case in the
            // result. The position of the equals sign is found in the copy and used on the
            // original, so both must have the same length.
            const std::wstring lower = base::toLowerInvariant(argument);
            size_t name_begin = 0;
            // The double dash has to be tried before the single one. Otherwise "--channel_id"
            // would stop at "-", leaving the name "-channel_id", which does not match, and the
            // value would be logged.
            for (std::wstring_view prefix : {L"--", L"-", L"/"})
            {
                if (lower.starts_with(prefix))
                {
                    name_begin = prefix.size();
                    break;
                }
            }
            const size_t separator = lower.find(L'=', name_begin);
            // The name must match in full and follow a prefix. For "--Channel_ID=abc" name_begin
            // is 2 and separator 12, so the first 13 characters are kept and the result is
            // "--Channel_ID=<hidden>".
            if (name_begin != 0 && separator != std::wstring::npos &&
                std::wstring_view(lower).substr(name_begin, separator - name_begin) ==
                    kHiddenSwitch)
            {
                argument = argument.substr(0, separator + 1) + kHiddenValue;
            }
            result += L' ';
        }
        // Quoting comes after the replacement, so the quotes suit the text that is really logged.
        result += base::CommandLine::quoteArgument(argument);
    }
    return result;
}

void logMemoryStatus()
{
    MemoryStatus memory;
    if (memoryStatus(&memory))
    {
        logMemoryLine("Total physical memory: ", memory.total_physical, memory.free_physical);
        logMemoryLine("Total page file: ", memory.total_page_file, memory.free_page_file);
        logMemoryLine("Total virtual memory: ", memory.total_virtual, memory.free_virtual);
    }
    else
    {
        PLOG(WARNING) << "GlobalMemoryStatusEx failed";
    }
}

void logSessionReport()
{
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
    // Looks up the effective user, the one whose rights the process acts with. The entry lives in
    // storage owned by the C library that later lookups may overwrite, hence the copy into
    // user_name.
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry)
    {
        base::setLastErrorFromErrno();
        PLOG(WARNING) << "GetUserNameW failed";
    }
    else if (std::strlen(entry->pw_name) >= kUserNameBufferSize)
    {
        // No system call failed here, so the error for PLOG is set by hand. The longest name
        // accepted is 63 bytes, which leaves room for the terminator.
        base::setSystemError(ENAMETOOLONG);
        PLOG(WARNING) << "GetUserNameW failed";
    }
    else
    {
        user_name = entry->pw_name;
    }
    // After either failure above the name is still empty, and this line is logged with empty
    // quotes.
    LOG(INFO) << "Running as user: '" << user_name << "'";

    LOG(INFO) << "Active console session ID: " << base::win::activeConsoleSessionId();
    LOG(INFO) << "Computer name: '" << base::SysInfo::computerName() << "'";
}

void logEnvironmentNames()
{
    LOG(INFO) << "Environment variables";
    LOG(INFO) << kReportRule;
    // Values are left out because environment variables often carry passwords or tokens.
    for (const auto& [name, value] : base::environmentVariables())
        LOG(INFO) << name;
    LOG(INFO) << kReportRule;
}

void logBuild(std::string_view branch)
{
    LOG(INFO) << "Version: " << base::kBuildVersion;
    LOG(INFO) << "Git branch: " << branch;
    LOG(INFO) << "Git commit: " << base::kBuildGitCommit;
}

void logMachine()
{
    LOG(INFO) << "OS: " << base::SysInfo::operatingSystemName()
              << " (version: " << base::SysInfo::operatingSystemVersion()
              << " arch: " << base::SysInfo::operatingSystemArchitecture() << ")";
    // The thread count is the number of processors online now, so it can be lower than what the
    // hardware has.
    LOG(INFO) << "CPU: " << base::SysInfo::processorName()
              << " (vendor: " << base::SysInfo::processorVendor() << " packages: "
              << base::SysInfo::processorRelationCount(base::SysInfo::RelationProcessorPackage)
              << " cores: "
              << base::SysInfo::processorRelationCount(base::SysInfo::RelationProcessorCore)
              << " threads: " << ::sysconf(_SC_NPROCESSORS_ONLN) << ")";
}

void logActiveSessions()
{
    LOG(INFO) << "Active sessions";
    LOG(INFO) << kReportRule;
    for (base::win::SessionEnumerator enumerator; !enumerator.isAtEnd(); enumerator.advance())
    {
        LOG(INFO) << enumerator.sessionName() << " (id: " << enumerator.sessionId() << ", host: '"
                  << enumerator.hostName() << "', user: '" << enumerator.userName()
                  << "', domain: '" << enumerator.domainName() << "')";
    }
    LOG(INFO) << kReportRule;
}

} // namespace host
