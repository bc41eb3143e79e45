// A program that installs the crash-dump handler and then ends the way its second argument
// names, for the crash-dump tests: "null-write", "abort", "check", or "truncated-file" (a
// null write while a file mapped at its start has been cut to nothing, so that touching the
// mapping raises SIGBUS).
//
// The modes that end on another thread than the main one, while the main thread is busy and
// other threads write to the log file (not to standard error) as fast as they can, so that the
// log's lock is taken when the end comes: "task-check" (a check fails in a task of a thread with a
// task loop while the main thread runs its own loop), "thread-check" (a check fails on a plain
// thread while the main thread waits to join it), "thread-null-write" (the same with a null write)
// and "two-thread-checks" (checks fail on two threads at once while the main thread waits forever).
//
// The modes where a thread holds the log's lock and never lets it go (it stops inside the clock of
// the repeat limit, as a thread stopped in a write to a hung disk): "held-lock-check" (a check
// fails on another thread) and "fork-check" (the process forks, and the child, which has its own
// copy of the lock, logs and then fails a check; the parent answers 0 when the child ended by
// SIGABRT in time, 7 when it hung).
//
// "full-stderr-check": standard error is a pipe that is full and that nobody reads, as that of a
// program whose reader has stopped, and a check fails on another thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crash_dump.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "base/threading/thread.h"

namespace {

// Kept out of line so that the dump's stack names them.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void writeThroughNullPointer()
{
    volatile int* volatile target = nullptr;
    *target = 1;
}

[[gnu::noinline]] void abortOnPurpose()
{
    std::abort();
}

[[gnu::noinline]] void failCheckOnPurpose(int value)
{
    CHECK(value == 0) << "the check is meant to fail";
}

// Records written by each flooding thread before the fatal end is let go: enough that the log's
// lock is contended from then on.
constexpr int kRecordsBeforeTheEnd = 200;
constexpr int kFloodingThreads = 3;

// Threads that write records to the log file until the process ends. Answers once each has
// written kRecordsBeforeTheEnd of them.
void startFlooding()
{
    static std::atomic<int> ready{0};
    for (int i = 0; i < kFloodingThreads; ++i)
    {
        std::thread([i]() {
            for (long record = 0;; ++record)
            {
                LOG(WARNING) << "flooding thread " << i << " record " << record;
                if (record == kRecordsBeforeTheEnd)
                    ready.fetch_add(1);
            }
        }).detach();
    }
    while (ready.load() < kFloodingThreads)
        std::this_thread::yield();
}

// Blocks the calling thread for good, as a main thread that waits for work that never comes.
[[noreturn]] void waitForever()
{
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock guard(lock);
    for (;;)
        never.wait(guard);
}

int endOnAnotherThread(const std::string& mode)
{
    // Every record goes to the file, whose writer takes the log's lock.
    base::LoggingSettings settings;
    settings.min_log_level = base::LOG_INFO;
    settings.fold_repeats = false;
    base::initLogging(settings);
    startFlooding();

    if (mode == "task-check")
    {
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        base::Thread worker;
        worker.start(base::MessageLoop::TYPE_ASIO);
        worker.taskRunner()->postTask([]() { failCheckOnPurpose(1); });
        loop.run();
    }
    else if (mode == "thread-check" || mode == "thread-null-write")
    {
        std::thread worker([&mode]() {
            if (mode == "thread-check")
                failCheckOnPurpose(1);
            else
                writeThroughNullPointer();
        });
        worker.join();
    }
    else if (mode == "two-thread-checks")
    {
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        workers.reserve(2);
        for (int i = 0; i < 2; ++i)
        {
            workers.emplace_back([&go]() {
                while (!go.load())
                    std::this_thread::yield();
                failCheckOnPurpose(1);
            });
        }
        go.store(true);
        waitForever();
    }
    return 5;
}

// The thread that stops inside the clock, with the log's lock held.
std::atomic<std::thread::id> g_lock_holder;
std::atomic<bool> g_lock_held{false};

std::chrono::steady_clock::time_point clockThatStopsTheHolder()
{
    if (std::this_thread::get_id() == g_lock_holder.load())
    {
        g_lock_held.store(true);
        waitForever();
    }
    return std::chrono::steady_clock::now();
}

// A child that hangs is given this long before the parent reports it.
constexpr std::chrono::seconds kChildDeadline{20};

int endWithTheLockHeld(const std::string& mode)
{
    base::initLogging();
    base::setLoggingClockForTesting(&clockThatStopsTheHolder);
    std::thread([]() {
        g_lock_holder.store(std::this_thread::get_id());
        LOG(WARNING) << "this record takes the lock and keeps it";
    }).detach();
    while (!g_lock_held.load())
        std::this_thread::yield();

    if (mode == "held-lock-check")
    {
        std::thread worker([]() { failCheckOnPurpose(1); });
        worker.join();
        return 5;
    }

    const pid_t child = fork();
    if (child == 0)
    {
        LOG(WARNING) << "the forked child logs";
        failCheckOnPurpose(1);
        _exit(6);
    }
    if (child < 0)
        return 8;
    const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    for (;;)
    {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 0 : 9;
        if (ended < 0 || std::chrono::steady_clock::now() >= deadline)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return 7;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int endWithStandardErrorFull()
{
    base::initLogging();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || dup2(fds[1], STDERR_FILENO) < 0)
        return 10;
    // The read end stays open and unread.
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    const char filler[4096] = {};
    while (write(STDERR_FILENO, filler, sizeof(filler)) > 0)
    {}
    fcntl(STDERR_FILENO, F_SETFL, flags);

    std::thread worker([]() { failCheckOnPurpose(1); });
    worker.join();
    return 5;
}

// Maps a page of a new file in the temporary folder read-only, as a program maps a font or a
// library, and then cuts the file to nothing: the mapping stays, but its page can no longer be
// read. False when the mapping could not be made.
bool mapThenTruncateFile()
{
    const char* folder = std::getenv("TMPDIR");
    const std::string path = std::string(folder && *folder ? folder : "/tmp") + "/mapped-file";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const long page = sysconf(_SC_PAGESIZE);
    const bool ok =
        ftruncate(fd, page) == 0 &&
        mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED &&
        ftruncate(fd, 0) == 0;
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    base::installCrashDumpHandler(base::wideFromUtf8(argv[1]));

    const std::string mode = argv[2];
    if (mode == "task-check" || mode.starts_with("thread-") || mode == "two-thread-checks")
        return endOnAnotherThread(mode);
    if (mode == "held-lock-check" || mode == "fork-check")
        return endWithTheLockHeld(mode);
    if (mode == "full-stderr-check")
        return endWithStandardErrorFull();
    if (mode == "truncated-file" && !mapThenTruncateFile())
        return 4;
    if (mode == "null-write" || mode == "truncated-file")
        writeThroughNullPointer();
    else if (mode == "abort")
        abortOnPurpose();
    else if (mode == "check")
        failCheckOnPurpose(argc);
    return 3;
}
