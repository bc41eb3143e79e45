#ifndef HOST_PROCESS_MONITOR_H
#define HOST_PROCESS_MONITOR_H

#include "base/threading/thread_checker.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Measures the computer for the task manager: how busy its processors are, how much memory is
// in use, and a table of the running processes with their share of the processors, memory
// figures, thread count and, once per process, name, user and program path. Keeps the previous
// measurement to turn cumulative times into shares. Ends processes.
//
// Used on one thread, the desktop session's.
class ProcessMonitor
{
public:
    // What the system says about itself and its processes; times in 100 ns units.
    class Query
    {
    public:
        struct Basic
        {
            uint32_t page_size = 0;
            uint32_t physical_pages = 0;
            uint32_t processor_count = 0;
        };
        struct ProcessorTimes
        {
            // The kernel time includes the idle time.
            int64_t idle_time = 0;
            int64_t kernel_time = 0;
            int64_t user_time = 0;
        };
        struct Process
        {
            uint32_t process_id = 0;
            uint32_t thread_count = 0;
            int64_t private_working_set = 0;
            int64_t user_time = 0;
            int64_t kernel_time = 0;
            // Absent for the idle process.
            std::optional<std::string> image_name;
            uint32_t session_id = 0;
            int64_t peak_working_set = 0;
            int64_t working_set = 0;
        };

        virtual ~Query() = default;

        // Each answers 0 or a negative status (logged by the caller).
        virtual int32_t basic(Basic* basic) = 0;
        virtual int32_t processorTimes(std::vector<ProcessorTimes>* times) = 0;
        virtual int32_t availablePages(uint64_t* pages) = 0;
        virtual int32_t processes(std::vector<Process>* processes) = 0;

        // What is read once, when a process enters the table: its user and program path, and
        // the facts that tell it from a later process under the same id. False when the process
        // cannot be opened.
        struct Details
        {
            std::string user_name;
            std::string file_path;
            uid_t uid = 0;
            uint64_t start_time = 0;
            pid_t parent_id = 0;
        };
        virtual bool details(uint32_t process_id, Details* details) = 0;
    };

    struct ProcessEntry
    {
        bool name_changed = false;
        std::string process_name;
        bool user_changed = false;
        std::string user_name;
        bool path_changed = false;
        std::string file_path;
        int64_t prev_cpu_time = 0;
        int32_t cpu_usage = 0;
        uint32_t session_id = 0;
        int64_t private_working_set = 0;
        int64_t working_set = 0;
        int64_t peak_working_set = 0;
        int64_t working_set_delta = 0;
        uint32_t thread_count = 0;
        // Who owns the process and when it started, as read when it entered the table: an
        // order to end it applies to that process only.
        std::optional<uid_t> uid;
        uint64_t start_time = 0;
    };
    using ProcessTable = std::map<uint32_t, ProcessEntry>;

    // Over the system's own figures (/proc).
    ProcessMonitor();
    // Over |query|; null acts as a system whose figures cannot be had.
    explicit ProcessMonitor(std::unique_ptr<Query> query);
    ~ProcessMonitor();

    // Percent of the computer's processor time used since the previous call.
    int32_t calcCpuUsage();
    // Percent of physical memory in use.
    int32_t calcMemoryUsage();

    // The table, emptied first when |reset| is set, then refreshed.
    const ProcessTable& processes(bool reset);

    // Ends the process listed under |process_id|, if it is still the process that was listed
    // and it may be ended: never process 1, this process or one it started, a system process,
    // or (when |only_user| is set) a process of another user. True when it was ended.
    bool endProcess(uint32_t process_id, std::optional<uid_t> only_user);

private:
    void updateSnapshot();
    void updateTable(const std::vector<Query::Process>& snapshot);

    std::unique_ptr<Query> query_;
    ProcessTable table_;
    uint32_t processor_count_ = 0;
    std::vector<int64_t> prev_idle_time_;
    std::vector<int64_t> prev_total_time_;
    uint32_t page_size_kb_ = 0;
    uint32_t total_memory_kb_ = 0;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;
};

// Updates |entry| from |record| of a refresh whose processors spent |interval| (100 ns units);
// for a new entry (|existing| false) also its name and, through |query|, its user and path.
void updateProcess(ProcessMonitor::ProcessEntry* entry,
                   const ProcessMonitor::Query::Process& record, int64_t interval, bool existing,
                   ProcessMonitor::Query* query);

// 100 − available × page size × 100 / total memory, in whole percent; 0 without a total.
int32_t memoryUsagePercent(uint64_t available_pages, uint32_t page_size_kb,
                           uint32_t total_memory_kb);

} // namespace host

#endif // HOST_PROCESS_MONITOR_H
