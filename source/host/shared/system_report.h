// Pieces of the report that the host's programs write to their logs when they start.

#ifndef HOST_SYSTEM_REPORT_H
#define HOST_SYSTEM_REPORT_H

#include <string>
#include <string_view>

namespace base {
class CommandLine;
} // namespace base

namespace host {

// The line around each list of the report.
inline constexpr char kReportRule[] = "#####################################################";

// "Version: ", "Git branch: " |branch| and "Git commit: ", one line each.
void logBuild(std::string_view branch);

// "OS: " with its version and architecture, and "CPU: " with its vendor, packages, cores and
// threads.
void logMachine();

// The computer's login sessions between two rules, each with its id, host, user and domain.
void logActiveSessions();

// |command_line| as the log may show it: the values of the switches that name the service's
// pipes are hidden, so that whoever reads the log cannot open them.
std::wstring loggableCommandLine(const base::CommandLine& command_line);

// The process's memory as GlobalMemoryStatusEx reports it: physical memory, page file and virtual
// memory, each in MB with what of it is free.
void logMemoryStatus();

// The login session the process runs in, its user, the console's session and the computer's
// name.
void logSessionReport();

// The names of the environment's variables between two rules; their values may hold secrets and
// are left out.
void logEnvironmentNames();

} // namespace host

#endif // HOST_SYSTEM_REPORT_H
