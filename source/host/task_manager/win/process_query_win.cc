/*
 * Reads processor times, memory and processes from /proc and reports them in the monitor's units:
 * 100 ns for times, bytes or pages for memory. A query object is made by create(), which first
 * makes sure that /proc can be read. The list and the details of one process share readProcessStat
 * for the stat file and take the rest from the status file. Nothing is kept between calls, so each
 * result is a fresh reading.
 */
#include "host/task_manager/win/process_query_win.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/win/login_session_win.h"
#include "base/win/scoped_handle.h"

namespace host {

namespace {

constexpr char kProc[] = "/proc";
// 100 ns units per second, the unit of the monitor's times.
constexpr int64_t kTimeUnitsPerSecond = 10000000;
// At most this many processors are measured, as the monitor keeps them.
constexpr uint32_t kMaxProcessors = 64;

int64_t ticksToTimeUnits(uint64_t ticks)
{
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    return static_cast<int64_t>(ticks) *
           (kTimeUnitsPerSecond / (ticks_per_second > 0 ? ticks_per_second : 100));
}

// The whole of a small file under |dir_fd|.
bool readSmallFile(int dir_fd, const char* name, std::string* out)
{
    base::win::ScopedHandle fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.isValid())
        return false;
    out->clear();
    return base::readDescriptor(fd, out);
}

// The number after "<key>:" in a status-like text (kB for sizes); 0 when absent.
int64_t statusValue(const std::string& text, const std::string& key)
{
    // The newline ties the key to the start of a line, so it cannot match inside another key. A
    // key on the very first line is found only if the caller puts a newline in front.
    const std::string wanted = "\n" + key + ":";
    size_t pos = text.find(wanted);
    if (pos == std::string::npos)
        return 0;
    return std::strtoll(text.c_str() + pos + wanted.size(), nullptr, 10);
}

std::string userNameOf(uid_t uid)
{
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    // A user without a passwd entry, or one whose entry does not fit the buffer, is reported by
    // number, so the name is never empty for lack of an entry.
    if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) != 0 || !found)
        return std::to_string(uid);
    return found->pw_name;
}

} // namespace

bool readProcessStat(int proc_dir_fd, ProcessStat* stat)
{
    std::string text;
    if (!readSmallFile(proc_dir_fd, "stat", &text))
        return false;
    // The name sits in parentheses and may hold any character, parentheses included.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    stat->name = text.substr(open + 1, close - open - 1);

    // Splitting starts after the last parenthesis, so blanks in the name cannot shift the fields.
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> values;
    std::string value;
    while (fields >> value)
        values.push_back(value);
    // Field 3 (state) is values[0]; field n is values[n - 3].
    if (values.size() < 20)
        return false;
    stat->parent_id = static_cast<pid_t>(std::strtol(values[1].c_str(), nullptr, 10));
    // Fields 14 and 15 are user and kernel time in ticks, hence values[11] and values[12]. The
    // start time, field 22, stays in ticks since boot.
    stat->user_time = ticksToTimeUnits(std::strtoull(values[11].c_str(), nullptr, 10));
    stat->kernel_time = ticksToTimeUnits(std::strtoull(values[12].c_str(), nullptr, 10));
    stat->thread_count = static_cast<uint32_t>(std::strtoul(values[17].c_str(), nullptr, 10));
    stat->start_time = std::strtoull(values[19].c_str(), nullptr, 10);
    return true;
}

// static
std::unique_ptr<ProcessQueryWin> ProcessQueryWin::create()
{
    if (::access("/proc/self/stat", R_OK) != 0)
    {
        PLOG(WARNING) << "LoadLibraryW failed";
        return nullptr;
    }
    return std::unique_ptr<ProcessQueryWin>(new ProcessQueryWin());
}

int32_t ProcessQueryWin::basic(Basic* basic)
{
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    if (page_size <= 0 || pages <= 0)
        return -EINVAL;
    // Read before |basic| is written, so a failure leaves the caller's structure untouched. The
    // processor count is the number of entries read and so shares their limit of 64.
    std::vector<ProcessorTimes> times;
    const int32_t status = processorTimes(&times);
    if (status < 0)
        return status;
    basic->page_size = static_cast<uint32_t>(page_size);
    basic->physical_pages = static_cast<uint32_t>(std::min<long>(pages, UINT32_MAX));
    basic->processor_count = static_cast<uint32_t>(times.size());
    return 0;
}

int32_t ProcessQueryWin::processorTimes(std::vector<ProcessorTimes>* times)
{
    std::ifstream in("/proc/stat");
    if (!in)
        return -errno;
    times->clear();
    std::string line;
    while (std::getline(in, line) && times->size() < kMaxProcessors)
    {
        // "cpu<N> user nice system idle iowait irq softirq steal ..."; "cpu " is the sum.
        if (!line.starts_with("cpu") || line.size() < 4 || line[3] == ' ')
            continue;
        std::istringstream fields(line);
        std::string name;
        uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        fields >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
        ProcessorTimes entry;
        entry.idle_time = ticksToTimeUnits(idle + iowait);
        // Kernel time includes idle time, so kernel plus user is the total. With user 30, system
        // 10 and idle 60 ticks, kernel is 70, the total 100 and the busy part 100 - 60 = 40.
        entry.kernel_time = ticksToTimeUnits(system + irq + softirq + idle + iowait);
        entry.user_time = ticksToTimeUnits(user + nice);
        times->push_back(entry);
    }
    return 0;
}

int32_t ProcessQueryWin::availablePages(uint64_t* pages)
{
    std::string text;
    base::win::ScopedHandle proc(::open(kProc, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.isValid() || !readSmallFile(proc, "meminfo", &text))
        return -errno;
    // MemAvailable is in kB: 8192 kB with pages of 4096 bytes are 2048 pages.
    const long page_size = ::sysconf(_SC_PAGESIZE);
    *pages = static_cast<uint64_t>(statusValue("\n" + text, "MemAvailable")) * 1024 /
             static_cast<uint64_t>(page_size);
    return 0;
}

int32_t ProcessQueryWin::processes(std::vector<Process>* processes)
{
    DIR* proc = ::opendir(kProc);
    if (!proc)
        return -errno;
    processes->clear();

    std::vector<ProcessorTimes> times;
    // The first record stands for the idle processors, with one thread for each and their idle
    // times added up. If the times cannot be read, it is left out and the processes are still
    // listed.
    if (processorTimes(&times) == 0)
    {
        Process idle;
        idle.thread_count = static_cast<uint32_t>(times.size());
        for (const ProcessorTimes& processor : times)
            idle.kernel_time += processor.idle_time;
        processes->push_back(idle);
    }

    while (const dirent* entry = ::readdir(proc))
    {
        char* end = nullptr;
        const unsigned long id = std::strtoul(entry->d_name, &end, 10);
        // Skips entries that are not wholly a number, such as "self" or "meminfo".
        if (*end != '\0' || id == 0 || id > UINT32_MAX)
            continue;

        // Both files are read through this one descriptor, so they belong to the same process even
        // if its id is reused meanwhile.
        base::win::ScopedHandle dir(
            ::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ProcessStat stat;
        std::string status;
        // A process that ended meanwhile is left out.
        if (!dir.isValid() || !readProcessStat(dir, &stat) ||
            !readSmallFile(dir, "status", &status))
            continue;

        Process record;
        record.process_id = static_cast<uint32_t>(id);
        record.thread_count = stat.thread_count;
        record.user_time = stat.user_time;
        record.kernel_time = stat.kernel_time;
        record.image_name = stat.name;
        // The sizes are in kB. Kernel threads have no such lines and get 0.
        record.working_set = statusValue(status, "VmRSS") * 1024;
        record.peak_working_set = statusValue(status, "VmHWM") * 1024;
        record.private_working_set = statusValue(status, "RssAnon") * 1024;
        uint32_t session_id = 0;
        if (base::win::processIdToSessionId(static_cast<pid_t>(id), &session_id))
            record.session_id = session_id;
        processes->push_back(std::move(record));
    }
    ::closedir(proc);
    return 0;
}

bool ProcessQueryWin::details(uint32_t process_id, Details* details)
{
    const std::string path = std::string(kProc) + "/" + std::to_string(process_id);
    base::win::ScopedHandle dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ProcessStat stat;
    std::string status;
    if (!dir.isValid() || !readProcessStat(dir, &stat) || !readSmallFile(dir, "status", &status))
        return false;

    // The Uid line holds several ids; the first, the real user's, is taken.
    details->uid = static_cast<uid_t>(statusValue(status, "Uid"));
    details->user_name = userNameOf(details->uid);
    details->start_time = stat.start_time;
    details->parent_id = stat.parent_id;

    char target[4096];
    // readlinkat adds no terminating zero, so the string is built from the length. Where the link
    // cannot be read, as for a kernel thread, the path is empty and the details still count as
    // found.
    const ssize_t length = ::readlinkat(dir, "exe", target, sizeof(target));
    details->file_path = length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
    return true;
}

} // namespace host
