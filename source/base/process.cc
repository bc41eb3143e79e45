#include "base/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.h"

extern char** environ;

namespace base {

namespace {

// What the child reports through its pipe when a step before the program runs fails: the
// step's index in kSteps and its errno.
constexpr std::array<const char*, 8> kSteps = {
    "setsid", "setpgid", "stream", "dup2", "setgroups", "setgid", "setuid", "chdir",
};
constexpr int kStepExecve = static_cast<int>(kSteps.size());
constexpr char kStepSearch[] = "search";

// The child's copies of descriptors it moves into place are put at or above this, clear of the
// standard streams and of the numbers the caller asks for.
constexpr int kFirstScratchDescriptor = 10;
// Without a pidfd (a kernel before 5.3) the wait looks again this often.
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr size_t kReadChunk = 16384;
// The caller's limit on open files when the system names none.
constexpr long kDefaultOpenMax = 1024;
// A killed program is given this long to be reaped before it is left to the reaper: a program
// ends at once on SIGKILL, but its end goes first to a tracer, who may never let it go.
constexpr std::chrono::milliseconds kKilledGrace{250};
// The reaper looks again this often at a child that ended but could not be reaped yet (its
// tracer holds it) or that it has no pidfd for.
constexpr std::chrono::milliseconds kReaperRetryInterval{500};
// An exec failure's exit code, as a shell reports a program it cannot run; the caller never
// sees it, since the failure is reported through the pipe.
constexpr int kExecFailedExit = 127;

struct ChildReport
{
    int step = 0;
    int error = 0;
};

std::vector<char*> pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (const std::string& text : texts)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

void closeDescriptor(int* fd)
{
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}

std::string searchPathOf(const ProcessOptions& options)
{
    constexpr std::string_view kPathEntry = "PATH=";
    if (options.environment)
    {
        for (const std::string& entry : *options.environment)
        {
            if (entry.starts_with(kPathEntry))
                return entry.substr(kPathEntry.size());
        }
    }
    else if (const char* path = std::getenv("PATH"))
    {
        return path;
    }
    // What the C library's exec functions search without a PATH.
    char path[256];
    const size_t length = ::confstr(_CS_PATH, path, sizeof(path));
    return length > 0 && length <= sizeof(path) ? std::string(path) : std::string("/bin:/usr/bin");
}

// Everything the child does between fork and exec: system calls only, on data made before the
// fork. A failed step is written to |report| and ends the child.
struct ChildPlan
{
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int report = -1;
    // Standard streams: -1 keeps the caller's, -2 opens /dev/null, else the descriptor to copy;
    // error -3 copies standard output.
    std::array<int, 3> streams = {-1, -1, -1};
    const std::vector<std::pair<int, int>>* descriptors = nullptr;
    std::vector<std::pair<int, int>> moved;
    bool new_session = false;
    bool new_process_group = false;
    bool default_signals = false;
    const int* nice = nullptr;
    const ProcessIdentity* identity = nullptr;
    const char* folder = nullptr;
    sigset_t mask{};
    long open_max = kDefaultOpenMax;
};

constexpr int kKeepStream = -1;
constexpr int kNullStream = -2;
constexpr int kOutputStream = -3;

[[noreturn]] void failChild(const ChildPlan& plan, int step)
{
    const ChildReport report{step, errno};
    [[maybe_unused]] const ssize_t ignored = ::write(plan.report, &report, sizeof(report));
    ::_exit(kExecFailedExit);
}

int stepIndex(std::string_view name)
{
    for (size_t i = 0; i < kSteps.size(); ++i)
    {
        if (name == kSteps[i])
            return static_cast<int>(i);
    }
    return 0;
}

[[noreturn]] void runChild(ChildPlan& plan)
{
    // A handler of the caller must not run in the child; what the caller ignores stays ignored
    // unless the caller asks for the defaults.
    for (int signal = 1; signal < NSIG; ++signal)
    {
        struct sigaction action;
        if (::sigaction(signal, nullptr, &action) != 0)
            continue;
        if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && !plan.default_signals))
            continue;
        struct sigaction reset = {};
        reset.sa_handler = SIG_DFL;
        ::sigaction(signal, &reset, nullptr);
    }

    if (plan.new_session && ::setsid() < 0)
        failChild(plan, stepIndex("setsid"));
    if (plan.new_process_group && !plan.new_session && ::setpgid(0, 0) != 0)
        failChild(plan, stepIndex("setpgid"));
    // A priority the caller may not give (a nice value below its own, without the privilege)
    // leaves the program at the caller's.
    if (plan.nice)
        ::setpriority(PRIO_PROCESS, 0, *plan.nice);

    // Every descriptor to be placed is first copied clear of the numbers it may land on, so
    // that placing one never overwrites another.
    int scratch_floor = kFirstScratchDescriptor;
    for (const auto& [from, to] : *plan.descriptors)
        scratch_floor = std::max(scratch_floor, to + 1);
    const int report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, scratch_floor);
    if (report < 0)
        failChild(plan, stepIndex("dup2"));
    plan.report = report;
    for (int& stream : plan.streams)
    {
        if (stream >= 0 && (stream = ::fcntl(stream, F_DUPFD_CLOEXEC, scratch_floor)) < 0)
            failChild(plan, stepIndex("dup2"));
    }
    for (const auto& [from, to] : *plan.descriptors)
    {
        const int copy = ::fcntl(from, F_DUPFD_CLOEXEC, scratch_floor);
        if (copy < 0)
            failChild(plan, stepIndex("dup2"));
        plan.moved.push_back({copy, to});
    }

    // Nothing of the caller's reaches the program but what is placed below (a copy made by
    // dup2 is not closed on exec).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    {
        for (long fd = 3; fd < plan.open_max; ++fd)
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }

    for (int target = 0; target < 3; ++target)
    {
        int source = plan.streams[static_cast<size_t>(target)];
        if (source == kKeepStream)
            continue;
        if (source == kOutputStream)
            source = STDOUT_FILENO;
        if (source == kNullStream)
        {
            source =
                ::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (source < 0)
                failChild(plan, stepIndex("stream"));
        }
        // A descriptor already at its place keeps its close-on-exec flag through dup2.
        if (source == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(source, target) < 0)
            failChild(plan, stepIndex("dup2"));
    }
    for (const auto& [from, to] : plan.moved)
    {
        if (::dup2(from, to) < 0)
            failChild(plan, stepIndex("dup2"));
    }

    if (plan.identity)
    {
        if (::setgroups(plan.identity->groups.size(), plan.identity->groups.data()) != 0)
            failChild(plan, stepIndex("setgroups"));
        if (::setgid(plan.identity->gid) != 0)
            failChild(plan, stepIndex("setgid"));
        if (::setuid(plan.identity->uid) != 0)
            failChild(plan, stepIndex("setuid"));
    }
    if (plan.folder && ::chdir(plan.folder) != 0)
        failChild(plan, stepIndex("chdir"));

    ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    failChild(plan, kStepExecve);
}

bool sameIdentity(const ProcessIdentity& identity)
{
    return identity.uid == ::getuid() && identity.uid == ::geteuid() &&
           identity.gid == ::getgid() && identity.gid == ::getegid();
}

// Reads what |*fd| has into |text| up to |limit| bytes, the rest dropped; closes it at its end.
// |drain| reads only what is there now.
void readCaptured(int* fd, std::string* text, size_t limit, bool* truncated, bool drain)
{
    if (*fd < 0)
        return;
    if (drain)
        ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    char buffer[kReadChunk];
    do
    {
        const ssize_t got = ::read(*fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0)
        {
            closeDescriptor(fd);
            return;
        }
        const size_t room = limit > text->size() ? limit - text->size() : 0;
        const size_t kept = std::min(room, static_cast<size_t>(got));
        text->append(buffer, kept);
        if (kept < static_cast<size_t>(got))
            *truncated = true;
    } while (drain);
}

// The wait status of a program ended by SIGKILL, for one that was killed and not reaped yet.
constexpr int kKilledStatus = SIGKILL;

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Reaps |pid| when it has ended, without waiting: its status, or nothing while it runs or a
// tracer holds it.
std::optional<int> reapIfEnded(pid_t pid)
{
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR)
    {}
    if (waited == pid)
        return status;
    // Reaped by someone else (a handler that reaps every child): nothing is left to wait for.
    if (waited < 0 && errno == ECHILD)
        return kKilledStatus;
    return std::nullopt;
}

// Waits up to |timeout| for |pid| to end and reaps it: its status, or nothing.
std::optional<int> reapWithin(pid_t pid, int pidfd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (std::optional<int> status = reapIfEnded(pid))
            return status;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // A traced program's pidfd reads as ended while its tracer holds it: the wait goes on in
        // short steps then.
        const auto step = std::min(left, kPollInterval);
        if (pidfd >= 0)
        {
            pollfd entry = {pidfd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(step.count())) > 0)
                std::this_thread::sleep_for(step);
        }
        else
        {
            std::this_thread::sleep_for(step);
        }
    }
}

// One thread for the whole process that reaps the children handed to it as they end. It never
// blocks on one child: a traced child's end goes to its tracer first, and only the tracer decides
// when its parent may reap it, so each child is reaped with WNOHANG when its pidfd says it ended,
// and one that is held is tried again every kReaperRetryInterval.
class Reaper
{
public:
    static Reaper& instance()
    {
        // Never destroyed: children may be handed over until the process ends.
        static auto* reaper = new Reaper();
        return *reaper;
    }

    // Takes |pidfd| (-1: none).
    void add(pid_t pid, int pidfd, std::function<void(int status)> on_reaped)
    {
        if (pidfd < 0)
            pidfd = openPidfd(pid);
        std::scoped_lock hold(lock_);
        if (owner_ != ::getpid())
            startOver();
        children_.push_back(Child{pid, pidfd, false, std::move(on_reaped)});
        if (!started_)
        {
            try
            {
                std::thread([this] { run(); }).detach();
                started_ = true;
            }
            catch (const std::system_error& error)
            {
                // Left as a zombie until a later hand-over starts the thread.
                LOG(ERROR) << "The reaper of ended programs cannot start: " << error.what();
                return;
            }
        }
        wake();
    }

private:
    struct Child
    {
        pid_t pid;
        int pidfd;
        // Its pidfd said it ended, yet it could not be reaped: a tracer holds it.
        bool held;
        std::function<void(int status)> on_reaped;
    };

    Reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        // A process forked without exec (a test's child, say) has none of its parent's threads,
        // and its parent's children are not its own: its first hand-over starts it over.
        ::pthread_atfork([] { instance().lock_.lock(); }, [] { instance().lock_.unlock(); },
                         [] {
                             instance().started_ = false;
                             instance().lock_.unlock();
                         });
    }

    // In a forked process: forgets the parent's children and starts anew. Under the lock.
    void startOver()
    {
        for (const Child& child : children_)
        {
            if (child.pidfd >= 0)
                ::close(child.pidfd);
        }
        children_.clear();
        if (wake_fd_ >= 0)
            ::close(wake_fd_);
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        owner_ = ::getpid();
    }

    void wake()
    {
        if (wake_fd_ >= 0)
        {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof(one));
        }
    }

    void run()
    {
        for (;;)
        {
            std::vector<pollfd> entries;
            int wake_fd = -1;
            bool retry = false;
            {
                std::scoped_lock hold(lock_);
                wake_fd = wake_fd_;
                retry = wake_fd < 0;
                entries.push_back({wake_fd, POLLIN, 0});
                for (const Child& child : children_)
                {
                    if (child.pidfd >= 0 && !child.held)
                        entries.push_back({child.pidfd, POLLIN, 0});
                    else
                        retry = true;
                }
            }
            const int timeout = retry ? static_cast<int>(kReaperRetryInterval.count()) : -1;
            ::poll(entries.data(), entries.size(), timeout);
            if (wake_fd >= 0)
            {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t got = ::read(wake_fd, &count, sizeof(count));
            }

            std::vector<std::pair<std::function<void(int)>, int>> reaped;
            {
                std::scoped_lock hold(lock_);
                for (auto it = children_.begin(); it != children_.end();)
                {
                    const bool signalled =
                        std::any_of(entries.begin() + 1, entries.end(), [&](const pollfd& entry) {
                            return entry.fd == it->pidfd && entry.revents != 0;
                        });
                    if (!signalled && it->pidfd >= 0 && !it->held)
                    {
                        ++it;
                        continue;
                    }
                    std::optional<int> status = reapIfEnded(it->pid);
                    if (!status)
                    {
                        it->held = it->held || signalled;
                        ++it;
                        continue;
                    }
                    if (it->pidfd >= 0)
                        ::close(it->pidfd);
                    if (it->on_reaped)
                        reaped.emplace_back(std::move(it->on_reaped), *status);
                    it = children_.erase(it);
                }
            }
            for (auto& [on_reaped, status] : reaped)
                on_reaped(status);
        }
    }

    std::mutex lock_;
    std::vector<Child> children_;
    bool started_ = false;
    int wake_fd_;
    // The process whose children these are.
    pid_t owner_ = ::getpid();
};

} // namespace

std::string ProcessFailure::text() const
{
    return std::string(step) + ": " + std::strerror(error);
}

bool ProcessResult::exited() const
{
    return WIFEXITED(status);
}

int ProcessResult::exitCode() const
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ProcessResult::signal() const
{
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

int ProcessResult::shellCode() const
{
    // The shell's convention for a program ended by a signal.
    constexpr int kSignalExitBase = 128;
    return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalExitBase + WTERMSIG(status);
}

// static
std::optional<std::string> Process::findProgram(std::string_view name, std::string_view search_path)
{
    size_t begin = 0;
    for (;;)
    {
        const size_t end = std::min(search_path.find(':', begin), search_path.size());
        const std::string_view folder = search_path.substr(begin, end - begin);
        const std::string candidate =
            (folder.empty() ? std::string(".") : std::string(folder)) + "/" + std::string(name);
        struct stat status;
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end >= search_path.size())
            return std::nullopt;
        begin = end + 1;
    }
}

// static
std::unique_ptr<Process> Process::start(const ProcessOptions& options, ProcessFailure* failure)
{
    ProcessFailure ignored;
    ProcessFailure& failed = failure ? *failure : ignored;
    const auto fail = [&failed](const char* step, int error) {
        failed = {step, error};
        errno = error;
        return nullptr;
    };
    if (options.argv.empty())
        return fail("argv", EINVAL);
    for (const auto& [from, to] : options.descriptors)
    {
        if (from < 0 || to <= STDERR_FILENO)
            return fail("descriptors", EINVAL);
    }
    if (options.input == ProcessStream::CAPTURE || options.input == ProcessStream::TO_OUTPUT ||
        options.output == ProcessStream::TO_OUTPUT)
        return fail("stream", EINVAL);

    // Everything the child needs is made before the fork: after it only system calls are safe.
    std::string program = options.program.empty() ? options.argv.front() : options.program;
    if (program.find('/') == std::string::npos && options.search_path)
    {
        const std::optional<std::string> found = findProgram(program, searchPathOf(options));
        if (!found)
            return fail(kStepSearch, ENOENT);
        program = *found;
    }
    if (!program.starts_with('/') && !options.working_folder.empty())
    {
        std::error_code error;
        program = std::filesystem::absolute(program, error).string();
    }
    std::vector<char*> argv = pointers(options.argv);
    std::vector<char*> envp =
        options.environment ? pointers(*options.environment) : std::vector<char*>();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail("pipe2", errno);
    int capture[2][2] = {{-1, -1}, {-1, -1}};
    const ProcessStream captured[2] = {options.output, options.error};
    for (int i = 0; i < 2; ++i)
    {
        if (captured[i] == ProcessStream::CAPTURE && ::pipe2(capture[i], O_CLOEXEC) != 0)
        {
            const int error = errno;
            for (int* fd : {&report[0], &report[1], &capture[0][0], &capture[0][1]})
                closeDescriptor(fd);
            return fail("pipe2", error);
        }
    }

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = options.environment ? envp.data() : environ;
    plan.report = report[1];
    const auto streamSource = [](ProcessStream stream, int pipe_end) {
        switch (stream)
        {
            case ProcessStream::INHERIT:
                return kKeepStream;
            case ProcessStream::NUL:
                return kNullStream;
            case ProcessStream::CAPTURE:
                return pipe_end;
            case ProcessStream::TO_OUTPUT:
                return kOutputStream;
        }
        return kKeepStream;
    };
    plan.streams = {streamSource(options.input, -1), streamSource(options.output, capture[0][1]),
                    streamSource(options.error, capture[1][1])};
    plan.descriptors = &options.descriptors;
    plan.moved.reserve(options.descriptors.size());
    plan.new_session = options.new_session;
    plan.new_process_group = options.new_process_group;
    plan.default_signals = options.default_signals;
    plan.nice = options.nice ? &*options.nice : nullptr;
    plan.identity =
        options.identity && !sameIdentity(*options.identity) ? &*options.identity : nullptr;
    plan.folder = options.working_folder.empty() ? nullptr : options.working_folder.c_str();
    if (const long open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0)
        plan.open_max = open_max;

    // Signals wait until the child has put its handlers back to the defaults.
    sigset_t all;
    sigfillset(&all);
    sigset_t caller_mask;
    ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
    plan.mask = caller_mask;
    if (options.default_signals)
        sigemptyset(&plan.mask);

    const pid_t pid = ::fork();
    if (pid == 0)
        runChild(plan);
    const int fork_error = errno;
    // Taken before anything can reap the child, so it names this process.
    int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);

    closeDescriptor(&report[1]);
    closeDescriptor(&capture[0][1]);
    closeDescriptor(&capture[1][1]);
    const auto closeAll = [&] {
        for (int* fd : {&report[0], &capture[0][0], &capture[1][0]})
            closeDescriptor(fd);
    };
    if (pid < 0)
    {
        closeAll();
        return fail("fork", fork_error);
    }

    ChildReport child;
    ssize_t received;
    do
    {
        received = ::read(report[0], &child, sizeof(child));
    } while (received < 0 && errno == EINTR);
    closeDescriptor(&report[0]);
    if (received == static_cast<ssize_t>(sizeof(child)))
    {
        // It exits at once; it is not waited for beyond that.
        if (!reapWithin(pid, pidfd, kKilledGrace))
            Reaper::instance().add(pid, std::exchange(pidfd, -1), nullptr);
        if (pidfd >= 0)
            ::close(pidfd);
        closeAll();
        const char* step = child.step == kStepExecve ? "execve"
                           : child.step >= 0 && child.step < kStepExecve
                               ? kSteps[static_cast<size_t>(child.step)]
                               : "child";
        return fail(step, child.error);
    }

    std::unique_ptr<Process> process(new Process(pid, pidfd, capture[0][0], capture[1][0]));
    process->output_limit_ = options.output_limit;
    return process;
}

// static
std::optional<ProcessResult> Process::run(const ProcessOptions& options,
                                          std::chrono::milliseconds time_limit,
                                          ProcessFailure* failure)
{
    std::unique_ptr<Process> process = start(options, failure);
    if (!process)
        return std::nullopt;
    return process->finish(time_limit);
}

Process::Process(pid_t pid, int pidfd, int output_fd, int error_fd)
    : pid_(pid), pidfd_(pidfd), output_fd_(output_fd), error_fd_(error_fd)
{}

Process::~Process()
{
    if (!reaped_)
    {
        kill(SIGKILL);
        if (!reapWithin(pid_, pidfd_, kKilledGrace))
            Reaper::instance().add(pid_, std::exchange(pidfd_, -1), nullptr);
    }
    closeDescriptor(&pidfd_);
    closeDescriptor(&output_fd_);
    closeDescriptor(&error_fd_);
}

int Process::takePidfd()
{
    return std::exchange(pidfd_, -1);
}

ProcessResult Process::finish(std::chrono::milliseconds time_limit)
{
    ProcessResult result;
    if (reaped_)
        return result;
    const bool limited = time_limit != kNoTimeLimit;
    const auto deadline = limited ? std::chrono::steady_clock::now() + time_limit
                                  : std::chrono::steady_clock::time_point::max();
    bool ended = false;
    while (!ended)
    {
        int timeout = -1;
        if (limited)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
            {
                result.timed_out = true;
                break;
            }
            timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
        }
        if (pidfd_ < 0)
            timeout = timeout < 0 ? static_cast<int>(kPollInterval.count())
                                  : std::min(timeout, static_cast<int>(kPollInterval.count()));

        pollfd entries[3] = {{output_fd_, POLLIN, 0}, {error_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        const int ready = ::poll(entries, 3, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0 && pidfd_ >= 0)
            continue;
        if (entries[0].revents)
            readCaptured(&output_fd_, &result.output, output_limit_, &result.output_truncated,
                         false);
        if (entries[1].revents)
            readCaptured(&error_fd_, &result.error_output, output_limit_, &result.output_truncated,
                         false);
        if (pidfd_ >= 0)
        {
            ended = entries[2].revents != 0;
        }
        else
        {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
            {
                reaped_ = true;
                result.status = status;
                ended = true;
            }
        }
    }

    if (result.timed_out)
    {
        kill(SIGKILL);
        if (std::optional<int> status = reapWithin(pid_, pidfd_, kKilledGrace))
        {
            result.status = *status;
            reaped_ = true;
        }
        else
        {
            // Not waited for: detach() or the destructor leaves it to the reaper.
            result.status = kKilledStatus;
            result.reaped = false;
        }
    }
    else
    {
        // What the program wrote before it ended is in the pipes; what its children write later
        // is not waited for.
        readCaptured(&output_fd_, &result.output, output_limit_, &result.output_truncated, true);
        readCaptured(&error_fd_, &result.error_output, output_limit_, &result.output_truncated,
                     true);
    }
    closeDescriptor(&output_fd_);
    closeDescriptor(&error_fd_);
    if (!reaped_ && !result.timed_out)
    {
        // Ended: its pidfd said so, and an untraced program that ended can be reaped at once;
        // a traced one's tracer decides when, so this too waits for no one.
        if (std::optional<int> status = reapWithin(pid_, pidfd_, kKilledGrace))
        {
            result.status = *status;
            reaped_ = true;
        }
        else
        {
            kill(SIGKILL);
            result.status = kKilledStatus;
            result.reaped = false;
        }
    }
    return result;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    if (reaped_)
        return std::nullopt;
    const bool limited = timeout != kNoTimeLimit;
    const auto deadline = limited ? std::chrono::steady_clock::now() + timeout
                                  : std::chrono::steady_clock::time_point::max();
    for (;;)
    {
        int status = 0;
        const pid_t waited = ::waitpid(pid_, &status, limited ? WNOHANG : 0);
        if (waited == pid_)
        {
            reaped_ = true;
            return status;
        }
        if (waited < 0 && errno != EINTR)
            return std::nullopt;
        if (!limited)
            continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        if (pidfd_ >= 0)
        {
            pollfd entry = {pidfd_, POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        }
        else
        {
            std::this_thread::sleep_for(std::min(left, kPollInterval));
        }
    }
}

bool Process::kill(int signal)
{
    if (reaped_)
        return false;
    if (pidfd_ >= 0)
        return ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
    return ::kill(pid_, signal) == 0;
}

void Process::detach(std::function<void(int status)> on_reaped)
{
    if (reaped_)
        return;
    reaped_ = true;
    closeDescriptor(&output_fd_);
    closeDescriptor(&error_fd_);
    // The reaper needs a pidfd of its own when the caller keeps this one.
    const int pidfd = pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1;
    Reaper::instance().add(pid_, pidfd, std::move(on_reaped));
}

} // namespace base
