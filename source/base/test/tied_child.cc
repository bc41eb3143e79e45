#include "base/test/tied_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

extern char** environ;

namespace base::test {

namespace {

// One piece of work for the lasting thread and its completion.
struct Job
{
    std::function<void()> work;
    bool done = false;
};

// A thread that runs jobs for the rest of the process's life. Never destroyed: it may still be
// asked for a child from another static destructor.
class LastingThread
{
public:
    // The thread of the calling process. A process forked from one that had the thread (a death
    // test's child) does not have the thread itself, and gets a new one.
    static LastingThread& get()
    {
        static std::mutex lock;
        static LastingThread* current = nullptr;
        std::lock_guard guard(lock);
        if (!current || current->owner_ != getpid())
            current = new LastingThread();
        return *current;
    }

    // Runs |work| on the thread and waits for its end.
    void run(std::function<void()> work)
    {
        Job job{std::move(work)};
        std::unique_lock guard(lock_);
        jobs_.push_back(&job);
        changed_.notify_all();
        changed_.wait(guard, [&]() { return job.done; });
    }

private:
    LastingThread() : owner_(getpid())
    {
        std::thread([this]() { loop(); }).detach();
    }

    [[noreturn]] void loop()
    {
        std::unique_lock guard(lock_);
        for (;;)
        {
            changed_.wait(guard, [&]() { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            guard.unlock();
            job->work();
            guard.lock();
            job->done = true;
            changed_.notify_all();
        }
    }

    const pid_t owner_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job*> jobs_;
};

// |name| as found in PATH, or |name| itself when it has a slash or is found nowhere (the exec then
// reports it missing).
std::string findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size())
    {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string folder = folders.substr(start, end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

// In the child: writes errno to |status_fd| and ends.
[[noreturn]] void reportAndEnd(int status_fd)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(status_fd, &error, sizeof(error));
    _exit(127);
}

// In the child between fork and exec: system calls only. Reports the errno of a failed step on
// |status_pipe| and ends.
[[noreturn]] void becomeProgram(const char* program, char* const* args,
                                const std::vector<int>& descriptors, int status_pipe)
{
    const int count = static_cast<int>(descriptors.size());
    // Every descriptor is first moved above the numbers the child's take, so that no source (nor
    // the status pipe) is overwritten before it has been copied.
    const int status_fd = fcntl(status_pipe, F_DUPFD_CLOEXEC, count);
    if (status_fd < 0)
        _exit(127);
    const auto fail = [status_fd]() { reportAndEnd(status_fd); };

    constexpr int kMaxDescriptors = 16;
    int moved[kMaxDescriptors];
    if (count > kMaxDescriptors)
    {
        errno = EINVAL;
        fail();
    }
    for (int i = 0; i < count; ++i)
    {
        moved[i] = fcntl(descriptors[static_cast<size_t>(i)], F_DUPFD_CLOEXEC, count);
        if (moved[i] < 0)
            fail();
    }
    for (int i = 0; i < count; ++i)
    {
        if (dup2(moved[i], i) < 0)
            fail();
    }
    // Everything else but the status pipe, which closes by itself at the exec.
    if (status_fd > count)
        close_range(static_cast<unsigned>(count), static_cast<unsigned>(status_fd - 1), 0);
    close_range(static_cast<unsigned>(status_fd + 1), ~0u, 0);

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A test runner started in the background has SIGINT and SIGQUIT ignored, and an exec keeps
    // an ignored signal (a shell cannot even trap it): the child takes them as a program started
    // from a terminal does, so that a test's Ctrl-C reaches it however the runner was started.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGINT, &default_action, nullptr);
    sigaction(SIGQUIT, &default_action, nullptr);

    execve(program, args, environ);
    reportAndEnd(status_fd);
}

} // namespace

pid_t forkTiedChild(const std::function<void()>& child)
{
    pid_t pid = -1;
    int error = 0;
    const auto forkTied = [&]() {
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0)
        {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
                _exit(127);
            // The process may have ended before the tie was made.
            if (getppid() != parent)
                _exit(127);
            child();
            _exit(127);
        }
        error = errno;
    };
    // The main thread lasts as long as the process, so it forks itself: a test that starts its
    // fixtures from there keeps a process of one thread, whose own later forks may start threads
    // in the child (the thread sanitizer ends a child of a process of several threads that does).
    if (gettid() == getpid())
        forkTied();
    else
        LastingThread::get().run(forkTied);
    if (pid < 0)
        errno = error;
    return pid;
}

pid_t startTiedChild(const std::vector<std::string>& argv, const std::vector<int>& descriptors)
{
    if (argv.empty())
    {
        errno = EINVAL;
        return -1;
    }
    const std::string program = findProgram(argv[0]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = forkTiedChild(
        [&]() { becomeProgram(program.c_str(), args.data(), descriptors, status[1]); });
    const int error = errno;
    close(status[1]);
    if (pid < 0)
    {
        close(status[0]);
        errno = error;
        return -1;
    }
    // End of file: the program runs. Otherwise the errno of the step that failed.
    int child_error = 0;
    ssize_t got;
    do
    {
        got = read(status[0], &child_error, sizeof(child_error));
    } while (got < 0 && errno == EINTR);
    close(status[0]);
    if (got == 0)
        return pid;
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR)
    {}
    errno = got == sizeof(child_error) ? child_error : ECHILD;
    return -1;
}

} // namespace base::test
