// The process monitor's arithmetic over figures the test chooses, and the monitor against /proc
// with processes the test starts.

#include "host/task_manager/process_monitor.h"

#include "base/test/log_capture.h"
#include "base/test/test_process.h"
#include "host/task_manager/win/process_query_win.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace host {
namespace {

using Query = ProcessMonitor::Query;

// A system whose figures the test sets between refreshes.
class ScriptedQuery final : public Query
{
public:
    struct State
    {
        Basic basic{4096, 16777216, 2};
        std::vector<ProcessorTimes> processors;
        uint64_t available_pages = 0;
        std::vector<Process> processes;
    };

    explicit ScriptedQuery(std::shared_ptr<State> state) : state_(std::move(state)) {}

    int32_t basic(Basic* basic) final
    {
        *basic = state_->basic;
        return 0;
    }
    int32_t processorTimes(std::vector<ProcessorTimes>* times) final
    {
        *times = state_->processors;
        return 0;
    }
    int32_t availablePages(uint64_t* pages) final
    {
        *pages = state_->available_pages;
        return 0;
    }
    int32_t processes(std::vector<Process>* processes) final
    {
        *processes = state_->processes;
        return 0;
    }
    bool details(uint32_t process_id, Details* details) final
    {
        details->user_name = "user" + std::to_string(process_id);
        details->file_path = "/bin/p" + std::to_string(process_id);
        details->uid = process_id;
        details->start_time = process_id;
        return true;
    }

private:
    std::shared_ptr<State> state_;
};

Query::Process record(uint32_t id, int64_t time, int64_t working_set = 0)
{
    Query::Process process;
    process.process_id = id;
    process.thread_count = 1;
    process.kernel_time = time / 2;
    process.user_time = time - time / 2;
    process.working_set = working_set;
    if (id != 0)
        process.image_name = "p" + std::to_string(id);
    return process;
}

TEST(ProcessMonitorTest, SharesCountAgainstAllProcessorTimeIdleIncluded)
{
    auto state = std::make_shared<ScriptedQuery::State>();
    state->processes = {record(0, 6000), record(10, 3000, 100), record(20, 1000)};
    ProcessMonitor monitor(std::make_unique<ScriptedQuery>(state));

    // First list: every process's whole lifetime against the sum of all lifetimes.
    const ProcessMonitor::ProcessTable& table = monitor.processes(false);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at(0).cpu_usage, 60);
    EXPECT_EQ(table.at(10).cpu_usage, 30);
    EXPECT_EQ(table.at(10).process_name, "p10");
    EXPECT_TRUE(table.at(10).name_changed && table.at(10).user_changed &&
                table.at(10).path_changed);
    EXPECT_EQ(table.at(10).user_name, "user10");
    EXPECT_EQ(table.at(10).working_set_delta, 100);
    EXPECT_FALSE(table.at(0).user_changed);

    // Next: 98.5% of the interval shows 99, nothing shows 0, a reused id with less time is a new
    // process, and an ended one is gone.
    state->processes = {record(0, 6015), record(10, 3985, 250), record(20, 500)};
    monitor.processes(false);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at(10).cpu_usage, 99);
    EXPECT_EQ(table.at(10).working_set_delta, 150);
    EXPECT_FALSE(table.at(10).name_changed);
    EXPECT_TRUE(table.at(20).name_changed);

    state->processes = {record(0, 6015), record(10, 6000)};
    monitor.processes(false);
    EXPECT_EQ(table.count(20), 0u);
    // The whole interval is this process's, and still 99, never 100.
    EXPECT_EQ(table.at(10).cpu_usage, 99);
    EXPECT_EQ(table.at(0).cpu_usage, 0);

    // A reset names every process again.
    monitor.processes(true);
    EXPECT_TRUE(table.at(10).name_changed);
}

TEST(ProcessMonitorTest, MachineFigures)
{
    // 64 GiB of 4 KiB pages, 48 GiB of them available.
    EXPECT_EQ(memoryUsagePercent(48ull * 1024 * 1024 / 4, 4, 64u * 1024 * 1024), 25);
    EXPECT_EQ(memoryUsagePercent(0, 4, 0), 0);

    auto state = std::make_shared<ScriptedQuery::State>();
    state->processors = {{100, 150, 50}, {100, 150, 50}};
    ProcessMonitor monitor(std::make_unique<ScriptedQuery>(state));
    // Processor 0 spends 100 of 200 idle, processor 1 all 200 busy: 3/4 busy.
    state->processors = {{200, 250, 150}, {100, 250, 150}};
    EXPECT_EQ(monitor.calcCpuUsage(), 75);
    EXPECT_EQ(monitor.calcCpuUsage(), 0);

    // Without the system's figures everything is 0 and nothing is listed.
    ProcessMonitor blind(nullptr);
    EXPECT_EQ(blind.calcCpuUsage(), 0);
    EXPECT_EQ(blind.calcMemoryUsage(), 0);
    EXPECT_TRUE(blind.processes(true).empty());
}

TEST(ProcessMonitorTest, SystemProcessesAndUnlistedIdsAreNotEnded)
{
    base::test::LogCapture log;
    auto state = std::make_shared<ScriptedQuery::State>();
    Query::Process lsass = record(30, 10);
    lsass.image_name = "LSASS.exe";
    state->processes = {record(0, 10), lsass, record(1, 10)};
    ProcessMonitor monitor(std::make_unique<ScriptedQuery>(state));

    EXPECT_FALSE(monitor.endProcess(30, std::nullopt));
    EXPECT_FALSE(monitor.endProcess(1, std::nullopt));
    EXPECT_TRUE(log.contains("Process not found in table"));
    monitor.processes(false);
    EXPECT_FALSE(monitor.endProcess(30, std::nullopt));
    EXPECT_FALSE(monitor.endProcess(1, std::nullopt));
    EXPECT_TRUE(log.contains("Unable to end system process"));
}

// A process of the system's that the test started but is not its parent of: a "sleep" whose
// parent exits at once, running as |uid|. Answers its id.
pid_t startOrphan(uid_t uid)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0)
    {
        const pid_t grandchild = ::fork();
        if (grandchild == 0)
        {
            if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(1);
            ::execl("/bin/sleep", "sleep", "1000", nullptr);
            ::_exit(1);
        }
        const bool written = ::write(fds[1], &grandchild, sizeof(grandchild)) == sizeof(grandchild);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    pid_t orphan = -1;
    if (::read(fds[0], &orphan, sizeof(orphan)) != sizeof(orphan))
        orphan = -1;
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return orphan;
}

// True once |pid| has ended: gone, or a zombie waiting for whoever reaps orphans.
bool hasEnded(pid_t pid)
{
    const std::string text = base::test::readProcFile(pid, "stat");
    const size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

bool waitForEnd(pid_t pid)
{
    for (int i = 0; i < 3000 && !hasEnded(pid); ++i)
        ::usleep(10000);
    return hasEnded(pid);
}

TEST(ProcessMonitorProcTest, ListsAndEndsTheUsersOwnProcessesOnly)
{
    base::test::LogCapture log;
    const pid_t orphan = startOrphan(::getuid());
    ASSERT_GT(orphan, 0);

    ProcessMonitor monitor;
    const ProcessMonitor::ProcessTable& table = monitor.processes(false);
    ASSERT_TRUE(table.count(static_cast<uint32_t>(orphan)));
    const ProcessMonitor::ProcessEntry& entry = table.at(static_cast<uint32_t>(orphan));
    EXPECT_EQ(entry.process_name, "sleep");
    EXPECT_EQ(entry.thread_count, 1u);
    EXPECT_GT(entry.working_set, 0);
    EXPECT_GE(entry.peak_working_set, entry.working_set);
    EXPECT_TRUE(entry.file_path.ends_with("/sleep"));
    const passwd* own = ::getpwuid(::getuid());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(entry.user_name, own->pw_name);
    // The idle process stands for the processors' idle time.
    ASSERT_TRUE(table.count(0));
    EXPECT_FALSE(table.at(0).name_changed);

    EXPECT_GE(monitor.calcMemoryUsage(), 0);
    EXPECT_LE(monitor.calcMemoryUsage(), 100);

    // Not the first process of the system, nor this one or its children.
    EXPECT_FALSE(monitor.endProcess(1, std::nullopt));
    EXPECT_FALSE(monitor.endProcess(static_cast<uint32_t>(::getpid()), std::nullopt));
    // Not for another user.
    EXPECT_FALSE(monitor.endProcess(static_cast<uint32_t>(orphan), ::getuid() + 1));
    EXPECT_TRUE(log.contains("Unable to end a process of another user"));
    EXPECT_FALSE(hasEnded(orphan));

    EXPECT_TRUE(monitor.endProcess(static_cast<uint32_t>(orphan), ::getuid()));
    EXPECT_TRUE(waitForEnd(orphan));
}

// The listed process is remembered with its start time: an id that has passed to a process
// started later is not ended.
TEST(ProcessMonitorProcTest, AnIdThatNowNamesAnotherProcessIsNotEnded)
{
    // The system's figures, except that each process seems to have started one tick later
    // the first time it is looked at.
    class ShiftedQuery final : public Query
    {
    public:
        int32_t basic(Basic* basic) final { return real_->basic(basic); }
        int32_t processorTimes(std::vector<ProcessorTimes>* times) final
        {
            return real_->processorTimes(times);
        }
        int32_t availablePages(uint64_t* pages) final { return real_->availablePages(pages); }
        int32_t processes(std::vector<Process>* processes) final
        {
            return real_->processes(processes);
        }
        bool details(uint32_t process_id, Details* details) final
        {
            if (!real_->details(process_id, details))
                return false;
            if (seen_.insert(process_id).second)
                details->start_time += 1;
            return true;
        }

    private:
        std::unique_ptr<ProcessQueryWin> real_ = ProcessQueryWin::create();
        std::set<uint32_t> seen_;
    };

    base::test::LogCapture log;
    const pid_t orphan = startOrphan(::getuid());
    ASSERT_GT(orphan, 0);
    ProcessMonitor monitor(std::make_unique<ShiftedQuery>());
    ASSERT_TRUE(monitor.processes(false).count(static_cast<uint32_t>(orphan)));

    EXPECT_FALSE(monitor.endProcess(static_cast<uint32_t>(orphan), std::nullopt));
    EXPECT_TRUE(log.contains("is not the one that was listed"));
    EXPECT_FALSE(hasEnded(orphan));
    ::kill(orphan, SIGKILL);
    EXPECT_TRUE(waitForEnd(orphan));
}

} // namespace
} // namespace host
