#ifndef HOST_WIN_PROCESS_QUERY_WIN_H
#define HOST_WIN_PROCESS_QUERY_WIN_H

#include "host/task_manager/process_monitor.h"

namespace host {

// The system's figures as the process monitor asks for them, read from /proc: the page size and
// memory size, per-processor times from /proc/stat (idle plus I/O wait as idle; system,
// interrupt and idle time as kernel time; user and nice time as user time), available memory
// from /proc/meminfo, and one record per process from /proc/<pid>/stat and status, plus the idle
// process (id 0, one thread per processor, the processors' idle time as its kernel time).
// Failures answer the negated errno.
class ProcessQueryWin final : public ProcessMonitor::Query
{
public:
    // Null (logged) when /proc cannot be read.
    static std::unique_ptr<ProcessQueryWin> create();

    int32_t basic(Basic* basic) final;
    int32_t processorTimes(std::vector<ProcessorTimes>* times) final;
    int32_t availablePages(uint64_t* pages) final;
    int32_t processes(std::vector<Process>* processes) final;
    bool details(uint32_t process_id, Details* details) final;

private:
    ProcessQueryWin() = default;
};

// What /proc/<pid>/stat says of a process: its parent, start time (clock ticks after boot),
// thread count and processor times (100 ns units). False when it cannot be read.
struct ProcessStat
{
    std::string name;
    pid_t parent_id = 0;
    uint64_t start_time = 0;
    uint32_t thread_count = 0;
    int64_t user_time = 0;
    int64_t kernel_time = 0;
};
bool readProcessStat(int proc_dir_fd, ProcessStat* stat);

} // namespace host

#endif // HOST_WIN_PROCESS_QUERY_WIN_H
