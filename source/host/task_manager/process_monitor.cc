/*
 * Turns the cumulative counters of a Query into percentages, keeps a table of processes from one
 * refresh to the next and kills a process listed there. The constructor takes the first processor
 * reading, against which calcCpuUsage() measures. processes() fetches a snapshot and passes it
 * through updateTable() to updateProcess(), record by record. endProcess() looks only in that
 * table, so processes() must have run before. A failed system query is logged and yields 0 or
 * leaves the table as it was.
 */
#include "host/task_manager/process_monitor.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string_view>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/unicode.h"
#include "base/win/access_token_win.h"
#include "base/win/scoped_handle.h"
#include "host/task_manager/win/process_query_win.h"

namespace host {

namespace {

// At most this many processors are measured.
constexpr uint32_t kMaxProcessors = 64;
// The highest share shown: a process never shows the whole computer as its own.
constexpr int64_t kMaxCpuUsage = 99;

// Processes the system cannot run without; never ended.
constexpr std::array<std::wstring_view, 5> kSystemProcesses = {
    L"services.exe", L"lsass.exe", L"smss.exe", L"winlogon.exe", L"csrss.exe"};
// The first process of the system, whose end is the system's end.
constexpr uint32_t kInitProcessId = 1;

// Enables one privilege of the process's token for the guard's lifetime. Failures are logged
// and change nothing else.
class ScopedPrivilege
{
public:
    explicit ScopedPrivilege(std::wstring_view name) : name_(name) { adjust(true); }
    // Turns the privilege off even if it was on before the guard was made.
    ~ScopedPrivilege() { adjust(false); }

private:
    void adjust(bool enable)
    {
        base::win::ScopedHandle token;
        if (!base::win::openProcessToken(
                base::win::TOKEN_ADJUST_PRIVILEGES | base::win::TOKEN_QUERY, &token))
        {
            PLOG(WARNING) << "OpenProcessToken failed";
            return;
        }
        // The result is dropped on purpose: without the privilege the caller still goes on, and
        // its own system calls succeed or fail.
        setPrivilege(token, enable);
    }

    bool setPrivilege(base::win::HANDLE token, bool enable)
    {
        uint32_t privilege = 0;
        if (!base::win::lookupPrivilegeValue(name_, &privilege))
        {
            PLOG(WARNING) << "LookupPrivilegeValueW failed";
            return false;
        }
        if (!base::win::adjustTokenPrivilege(token, privilege, enable))
        {
            PLOG(WARNING) << "AdjustTokenPrivileges failed";
            return false;
        }
        return true;
    }

    const std::wstring name_;

    ScopedPrivilege(const ScopedPrivilege&) = delete;
    ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;
};

bool isSystemProcessName(const std::string& name)
{
    // The list is in lower case, so "LSASS.EXE" matches as well; only whole names count.
    const std::wstring lower = base::toLowerInvariant(base::wideFromUtf8(name));
    return std::find(kSystemProcesses.begin(), kSystemProcesses.end(), lower) !=
           kSystemProcesses.end();
}

} // namespace

void updateProcess(ProcessMonitor::ProcessEntry* entry,
                   const ProcessMonitor::Query::Process& record, int64_t interval, bool existing,
                   ProcessMonitor::Query* query)
{
    const int64_t now = record.kernel_time + record.user_time;
    // A new entry starts with prev_cpu_time 0, so its delta is its whole lifetime, just as
    // updateTable() counts it in the interval.
    const int64_t delta = now - entry->prev_cpu_time;
    entry->prev_cpu_time = now;

    // With an interval of 40,000,000 and a delta of 10,000,000 the divisor is 40,000, the share
    // 250 per mille and the result (250 + 5) / 10 = 25 percent. Intervals under 1000 would give a
    // divisor of 0, hence the 1.
    int64_t divisor = interval / 1000;
    if (divisor == 0)
        divisor = 1;
    // The share of the interval in per mille, taken to the nearest percent.
    entry->cpu_usage = static_cast<int32_t>(std::min(kMaxCpuUsage, (delta / divisor + 5) / 10));

    entry->session_id = record.session_id;
    // Must come before working_set is overwritten below; for a new entry the change is the whole
    // working set.
    entry->working_set_delta = record.working_set - entry->working_set;
    entry->private_working_set = record.private_working_set;
    entry->working_set = record.working_set;
    entry->peak_working_set = record.peak_working_set;
    entry->thread_count = record.thread_count;

    // The flags describe this refresh only: they are set again just for an entry that is new to
    // the table.
    entry->name_changed = false;
    entry->user_changed = false;
    entry->path_changed = false;

    if (existing)
        return;

    if (record.image_name)
    {
        entry->process_name = *record.image_name;
        entry->name_changed = true;
    }

    // Id 0 is the idle process, which can't be opened. When the details can't be read, |uid| stays
    // empty, so endProcess() refuses this process; they aren't tried again while the entry stays
    // in the table.
    if (record.process_id != 0 && query)
    {
        ProcessMonitor::Query::Details details;
        if (!query->details(record.process_id, &details))
        {
            PLOG(WARNING) << "OpenProcess failed";
            return;
        }
        entry->user_name = details.user_name;
        entry->user_changed = true;
        entry->file_path = details.file_path;
        entry->path_changed = true;
        entry->uid = details.uid;
        entry->start_time = details.start_time;
    }
}

int32_t memoryUsagePercent(uint64_t available_pages, uint32_t page_size_kb,
                           uint32_t total_memory_kb)
{
    if (total_memory_kb == 0)
        return 0;
    // With 1,000,000 free pages of 4 KB out of 16,000,000 KB this is 25, so 75 percent is in use.
    // The division rounds down, so the usage rounds up.
    const uint64_t available_percent =
        available_pages * page_size_kb * 100 / static_cast<uint64_t>(total_memory_kb);
    return static_cast<int32_t>(100 - static_cast<int64_t>(available_percent));
}

ProcessMonitor::ProcessMonitor() : ProcessMonitor(ProcessQueryWin::create()) {}

ProcessMonitor::ProcessMonitor(std::unique_ptr<Query> query) : query_(std::move(query))
{
    // Without a query the counts stay 0, and the public methods answer 0, an empty table or false.
    if (!query_)
        return;

    Query::Basic basic;
    const int32_t status = query_->basic(&basic);
    if (status < 0)
    {
        LOG(WARNING) << "NtQuerySystemInformation failed: " << status;
        return;
    }
    // Bytes to kilobytes: 4096 becomes 4.
    page_size_kb_ = basic.page_size >> 10;
    total_memory_kb_ = page_size_kb_ * basic.physical_pages;
    // Both vectors get this size, and the loops over processors stay below it, so a larger count
    // can't run past their end.
    processor_count_ = std::min(basic.processor_count, kMaxProcessors);
    prev_idle_time_.assign(processor_count_, 0);
    prev_total_time_.assign(processor_count_, 0);

    std::vector<Query::ProcessorTimes> times;
    const int32_t times_status = query_->processorTimes(&times);
    if (times_status < 0)
    {
        LOG(WARNING) << "NtQuerySystemInformation failed: " << times_status;
        return;
    }
    // If this reading failed, the baseline stays 0 and the first calcCpuUsage() covers the
    // counters' whole run instead of the time since construction.
    for (uint32_t i = 0; i < processor_count_ && i < times.size(); ++i)
    {
        prev_idle_time_[i] = times[i].idle_time;
        prev_total_time_[i] = times[i].kernel_time + times[i].user_time;
    }
}

ProcessMonitor::~ProcessMonitor() = default;

int32_t ProcessMonitor::calcCpuUsage()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!query_)
        return 0;

    std::vector<Query::ProcessorTimes> times;
    const int32_t status = query_->processorTimes(&times);
    if (status < 0)
    {
        LOG(WARNING) << "NtQuerySystemInformation failed: " << status;
        return 0;
    }

    int64_t idle = 0;
    int64_t total = 0;
    for (uint32_t i = 0; i < processor_count_ && i < times.size(); ++i)
    {
        // Idle time is already part of the kernel time, so adding it here would count it twice.
        const int64_t processor_total = times[i].kernel_time + times[i].user_time;
        idle += times[i].idle_time - prev_idle_time_[i];
        total += processor_total - prev_total_time_[i];
        prev_idle_time_[i] = times[i].idle_time;
        prev_total_time_[i] = processor_total;
    }

    // No counter has moved since the last call, or no processor is measured; there is nothing to
    // divide by.
    if (total == 0)
        return 0;
    // Of 400 units spent, 300 idle: 100 − 75 = 25 percent.
    return static_cast<int32_t>(100 - idle * 100 / total);
}

int32_t ProcessMonitor::calcMemoryUsage()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!query_)
        return 0;

    uint64_t available_pages = 0;
    const int32_t status = query_->availablePages(&available_pages);
    if (status < 0)
    {
        LOG(WARNING) << "NtQuerySystemInformation failed: " << status;
        return 0;
    }
    return memoryUsagePercent(available_pages, page_size_kb_, total_memory_kb_);
}

// The result refers to the live table, which the next call changes. After a reset every entry is
// new again: its name, user and path are read afresh, and its processor share is based on its
// lifetime.
const ProcessMonitor::ProcessTable& ProcessMonitor::processes(bool reset)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (reset)
        table_.clear();
    updateSnapshot();
    return table_;
}

void ProcessMonitor::updateSnapshot()
{
    if (!query_)
        return;

    std::vector<Query::Process> snapshot;
    const int32_t status = query_->processes(&snapshot);
    if (status < 0)
    {
        LOG(WARNING) << "NtQuerySystemInformation failed: " << status;
        return;
    }
    updateTable(snapshot);
}

// Takes two passes, because the interval has to be known before any entry is updated:
// updateProcess() overwrites the prev_cpu_time it is computed from.
void ProcessMonitor::updateTable(const std::vector<Query::Process>& snapshot)
{
    auto skipped = [](const Query::Process& record) {
        return record.process_id == 0 && record.thread_count == 0;
    };

    // The processor time spent since the last refresh by all processes, the idle process
    // included; a process new to the table counts with its whole lifetime.
    int64_t sum = 0;
    int64_t known = 0;
    for (const Query::Process& record : snapshot)
    {
        if (skipped(record))
            continue;
        const int64_t now = record.kernel_time + record.user_time;
        auto it = table_.find(record.process_id);
        if (it != table_.end())
        {
            // Less time than before: the id now belongs to another process.
            if (it->second.prev_cpu_time > now ||
                (record.process_id == 0 && record.kernel_time == 0 && record.user_time == 0))
            {
                // Without its entry the process is treated as new in the second pass, so name,
                // user and path are read again rather than inherited from the former owner of the
                // id.
                table_.erase(it);
            }
            else
            {
                known += it->second.prev_cpu_time;
            }
        }
        sum += now;
    }
    // Say one process went from 1,000,000 to 1,600,000 and a new one stands at 400,000: the sum is
    // 2,000,000, known is 1,000,000 and the interval 1,000,000, which makes their shares 60 and 40
    // percent. Processes that have ended add to neither sum.
    const int64_t interval = sum - known;

    std::set<uint32_t> seen;
    for (const Query::Process& record : snapshot)
    {
        if (skipped(record))
            continue;
        auto it = table_.find(record.process_id);
        if (it != table_.end())
        {
            updateProcess(&it->second, record, interval, true, query_.get());
        }
        else
        {
            ProcessEntry entry;
            updateProcess(&entry, record, interval, false, query_.get());
            table_.emplace(record.process_id, std::move(entry));
        }
        seen.insert(record.process_id);
    }

    // Processes missing from the snapshot have ended; dropping them also keeps endProcess() from
    // finding them.
    std::erase_if(table_, [&](const auto& item) { return !seen.count(item.first); });
}

// Checks that need only the table come first; then the process is opened, compared with its
// listing and signalled, in that order.
bool ProcessMonitor::endProcess(uint32_t process_id, std::optional<uid_t> only_user)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto it = table_.find(process_id);
    if (it == table_.end())
    {
        LOG(WARNING) << "Process not found in table";
        return false;
    }
    const ProcessEntry& entry = it->second;

    if (process_id == kInitProcessId || isSystemProcessName(entry.process_name))
    {
        LOG(WARNING) << "Unable to end system process";
        return false;
    }
    if (process_id == static_cast<uint32_t>(::getpid()))
    {
        LOG(WARNING) << "Unable to end the host's own process";
        return false;
    }
    // The uid is missing when the details couldn't be read at listing time, so there is nothing to
    // compare the process with.
    if (!entry.uid || !query_)
    {
        LOG(WARNING) << "Owner of the process unknown";
        return false;
    }

    // Lives until the function returns, so it covers both the opening and the signal.
    ScopedPrivilege debug_privilege(L"SeDebugPrivilege");

    // The descriptor holds on to this very process: once it is checked below, the id cannot
    // pass to another process before the signal.
    base::win::ScopedHandle process(static_cast<int>(::syscall(SYS_pidfd_open, process_id, 0)));
    if (!process.isValid())
    {
        PLOG(WARNING) << "OpenProcess failed";
        return false;
    }

    // Read after the descriptor was opened: if the id had passed to another process since the
    // listing, the start time or owner would differ and the order is refused.
    Query::Details now;
    if (!query_->details(process_id, &now) || now.start_time != entry.start_time ||
        now.uid != *entry.uid)
    {
        LOG(WARNING) << "Process " << process_id << " is not the one that was listed";
        return false;
    }
    // Catches direct children of the host only, as it compares just the parent's id.
    if (now.parent_id == ::getpid())
    {
        LOG(WARNING) << "Unable to end the host's own process";
        return false;
    }
    if (only_user && now.uid != *only_user)
    {
        LOG(WARNING) << "Unable to end a process of another user";
        return false;
    }

    // Sent through the descriptor, not the id. SIGKILL can't be caught or ignored; true means the
    // signal was accepted, while the process may take a moment to disappear.
    if (::syscall(SYS_pidfd_send_signal, static_cast<int>(process), SIGKILL, nullptr, 0) != 0)
    {
        PLOG(WARNING) << "TerminateProcess failed";
        return false;
    }
    return true;
}

} // namespace host
