/*
 * Builds a group of processes for a given user in an audit session and finds them again by that
 * session's id. start() runs a perl script that sets the login uid, changes to the user's ids and
 * forks the rest, then polls /proc until the group is complete. The session id read from the first
 * process is the shared key: members() scans for it and the destructor kills by it.
 */
#include "base/test/user_processes.h"

#include <pwd.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/logging.h"
#include "base/test/test_process.h"

namespace base::test {

namespace {

// The audit session id of a process that has none.
constexpr uint32_t kNoAuditSession = 4294967295u;
// The kernel takes no single environment entry longer than 32 pages.
constexpr size_t kLargestEntry = size_t{120} * 1024;
constexpr auto kStartTimeLimit = std::chrono::seconds(60);

// Sets the login uid (which gives the process an audit session of its own) and the user's ids,
// forks the processes that share its environment, then starts the newest one.
constexpr char kScript[] = R"(
use POSIX;
my ($uid, $gid, $count, @newest) = @ARGV;
open(my $login, '>', '/proc/self/loginuid') or exit 3;
print $login $uid;
close($login) or exit 3;
$) = "$gid $gid";
POSIX::setgid($gid) or exit 4;
POSIX::setuid($uid) or exit 4;
for (1 .. $count) {
    my $child = fork;
    exit 5 unless defined $child;
    if (!$child) { sleep 600; exit 0; }
}
if (@newest) {
    my $child = fork;
    if (defined $child && !$child) { exec '/usr/bin/env', '-i', @newest, '/bin/sleep', '600'; exit 6; }
}
sleep 600;
)";

// The id stays kNoAuditSession when the text does not begin with a number, because from_chars
// leaves its output untouched on failure.
uint32_t auditSession(pid_t pid)
{
    const std::string text = readProcFile(pid, "sessionid");
    uint32_t id = kNoAuditSession;
    std::from_chars(text.data(), text.data() + text.size(), id);
    return id;
}

} // namespace

std::unique_ptr<UserProcesses> UserProcesses::start(
    uid_t uid, const std::vector<std::string>& environment, int count,
    const std::vector<std::string>& newest_environment)
{
    const passwd* user = ::getpwuid(uid);
    if (!user)
    {
        LOG(ERROR) << "No user " << uid;
        return nullptr;
    }
    ProcessOptions options;
    // The order must match the script's @ARGV: uid, gid, count, then the newest process's
    // environment.
    options.argv = {
        "/usr/bin/perl",      "-e", kScript, std::to_string(uid), std::to_string(user->pw_gid),
        std::to_string(count)};
    // With no entries the script's @newest is empty and it skips that fork. Otherwise env -i
    // starts sleep with these entries alone, so each needs a "=", or env would take it for the
    // program to run.
    options.argv.insert(options.argv.end(), newest_environment.begin(), newest_environment.end());
    options.environment = environment;
    options.new_session = true;
    ProcessFailure failure;
    // Made before the process starts, so that each later failure return runs the destructor on
    // whatever was started.
    std::unique_ptr<UserProcesses> processes(new UserProcesses());
    processes->first_ = Process::start(options, &failure);
    if (!processes->first_)
    {
        LOG(ERROR) << "perl cannot start: " << failure.text();
        return nullptr;
    }
    // The forks, the perl parent and perhaps the newest: a count of 3 with a newest environment
    // wants 3 + 1 + 1 = 5.
    const size_t wanted = static_cast<size_t>(count) + 1 + (newest_environment.empty() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Read again on each pass, since the id changes once the script has set the login uid.
        processes->session_id_ = auditSession(processes->first_->pid());
        const std::vector<pid_t> members = processes->members();
        // The newest process is counted as soon as it is forked, while it still runs perl with the
        // shared environment. Only its exec turns the name into "sleep"; the other forks stay
        // perl.
        const bool newest_runs = newest_environment.empty() ||
                                 std::any_of(members.begin(), members.end(), [](pid_t pid) {
                                     return readProcFile(pid, "comm") == "sleep\n";
                                 });
        if (processes->session_id_ != kNoAuditSession && members.size() >= wanted && newest_runs)
            return processes;
        // Once the parent has ended, for example with exit 3 when the login uid cannot be set,
        // waiting longer is pointless.
        if (processes->first_->wait(std::chrono::milliseconds(0)))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    LOG(ERROR) << "The user's processes did not start (audit session " << processes->session_id_
               << ")";
    return nullptr;
}

UserProcesses::~UserProcesses()
{
    // Killing by kNoAuditSession would hit every process without a session, system services
    // included; 0 is the value before start() has read an id.
    if (session_id_ != kNoAuditSession && session_id_ != 0)
    {
        // The forks are reached through the session, as |first_| holds only the perl parent.
        for (pid_t pid : members())
            ::kill(pid, SIGKILL);
    }
    first_.reset();
}

// Splits |size| into pieces of at most kLargestEntry: 300000 gives entries of 122880, 122880 and
// 54240 bytes. A size of 0 gives none.
std::vector<std::string> UserProcesses::largeEnvironment(size_t size)
{
    std::vector<std::string> entries;
    for (size_t index = 0; size > 0; ++index)
    {
        const std::string name = "LARGE" + std::to_string(index) + "=";
        const size_t length = std::min(size, kLargestEntry);
        // The name counts towards the length, so "LARGE0=" in a full entry is followed by 122873
        // fillers. The inner min keeps the unsigned subtraction from wrapping when the last piece
        // is shorter than its name.
        entries.push_back(name + std::string(length - std::min(length, name.size()), 'x'));
        size -= length;
    }
    return entries;
}

// A snapshot: processes may start or end during the scan.
std::vector<pid_t> UserProcesses::members() const
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number, which leaves out entries such as "self" and "meminfo".
        if (failed == std::errc() && end == name.data() + name.size() &&
            auditSession(pid) == session_id_)
            pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace base::test
