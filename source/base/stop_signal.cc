/*
 * Turns the first SIGINT or SIGTERM into a callback on a task runner's thread and lets a second
 * one end the process. The handler does little: it counts, keeps the signal number and writes it
 * as a byte to the target descriptor. StopSignalWatcher supplies that descriptor as a pipe, and
 * its thread polls the pipe and posts the callback. Handler and watcher share only the atomics
 * below.
 */
#include "base/stop_signal.h"

#include "base/logging.h"
#include "base/task_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace base {

namespace {

std::atomic<int> g_target_fd{-1};
// The first stop signal's number until a target has taken it; 0 when none came.
std::atomic<int> g_pending_signal{0};
std::atomic<int> g_signal_count{0};
std::once_flag g_install_once;

void writeSignalByte(int fd, int signal_number)
{
    // SIGTERM, 15 on Linux, travels as the byte 15, which watch() turns back into a name.
    const char byte = static_cast<char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
}

void onStopSignal(int signal_number)
{
    // A signal can interrupt code between a failed call and its look at errno, so the value is put
    // back on each way out.
    const int saved_errno = errno;
    // fetch_add() returns the old count: 0 for the first signal, which goes on below, and 1 for
    // the second.
    if (g_signal_count.fetch_add(1) > 0)
    {
        // The stop already asked for takes too long for whoever sends the second signal.
        ::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
        // Reached because the signal is blocked while its handler runs; the default action takes
        // effect when the handler returns.
        errno = saved_errno;
        return;
    }
    // Stored before the target is read, while setStopSignalTarget() stores the target before
    // reading this. Whichever way the two interleave, at least one side sees both values and
    // writes the byte.
    g_pending_signal.store(signal_number);
    const int fd = g_target_fd.load();
    if (fd >= 0)
        writeSignalByte(fd, signal_number);
    errno = saved_errno;
}

} // namespace

void installStopSignalHandler()
{
    std::call_once(g_install_once, [] {
        struct sigaction action = {};
        action.sa_handler = &onStopSignal;
        sigemptyset(&action.sa_mask);
        // Both handlers run one at a time, so that the count sees every signal in order.
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        // Restarts many interrupted system calls, but not poll(), hence the EINTR case in watch().
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGINT, &action, nullptr) != 0 ||
            ::sigaction(SIGTERM, &action, nullptr) != 0)
        {
            PLOG(ERROR) << "sigaction failed for SIGINT and SIGTERM";
        }
    });
}

void setStopSignalTarget(int fd)
{
    g_target_fd.store(fd);
    const int pending = g_pending_signal.load();
    if (fd >= 0 && pending != 0)
        writeSignalByte(fd, pending);
}

const char* stopSignalName(int signal_number)
{
    switch (signal_number)
    {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a signal";
    }
}

StopSignalWatcher::StopSignalWatcher(std::shared_ptr<TaskRunner> task_runner,
                                     std::function<void()> on_stop)
    : task_runner_(std::move(task_runner)),
      on_stop_(std::move(on_stop)),
      alive_(std::make_shared<bool>(true))
{
    DCHECK(task_runner_->belongsToCurrentThread());
    // An early return leaves thread_ unstarted, which the destructor checks with joinable().
    if (::pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        PLOG(ERROR) << "pipe2 failed: SIGINT and SIGTERM end the process at once";
        return;
    }
    shutdown_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (shutdown_fd_ < 0)
    {
        PLOG(ERROR) << "eventfd failed: SIGINT and SIGTERM end the process at once";
        return;
    }
    installStopSignalHandler();
    thread_ = std::thread(&StopSignalWatcher::watch, this);
    // Also delivers a signal that was kept from before the watcher existed.
    setStopSignalTarget(signal_pipe_[1]);
}

StopSignalWatcher::~StopSignalWatcher()
{
    // |alive_| is read by the posted stop on this thread, unguarded.
    DCHECK(task_runner_->belongsToCurrentThread());
    *alive_ = false;
    if (thread_.joinable())
    {
        // Cleared before the pipe is closed, because a closed descriptor's number can be given to
        // another file.
        setStopSignalTarget(-1);
        const uint64_t one = 1;
        // Wakes poll() in watch(); if that thread has already returned, the value is simply left
        // unread.
        [[maybe_unused]] const ssize_t ignored = ::write(shutdown_fd_, &one, sizeof(one));
        thread_.join();
    }
    if (shutdown_fd_ >= 0)
        ::close(shutdown_fd_);
    for (int fd : signal_pipe_)
    {
        if (fd >= 0)
            ::close(fd);
    }
}

void StopSignalWatcher::watch()
{
    for (;;)
    {
        pollfd entries[2] = {{signal_pipe_[0], POLLIN, 0}, {shutdown_fd_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            PLOG(ERROR) << "poll failed: the stop signals are no longer watched";
            return;
        }
        // Tested first, so when a signal and the shutdown are both ready, no stop is posted.
        if (entries[1].revents & POLLIN)
            return;
        if (!(entries[0].revents & POLLIN))
            continue;

        char byte = 0;
        if (::read(signal_pipe_[0], &byte, 1) != 1)
            continue;
        LOG(INFO) << "Stopping on " << stopSignalName(byte);
        // The task holds its own copies and not the watcher, which may be gone when it runs.
        task_runner_->postTask([on_stop = on_stop_, alive = alive_]() {
            if (*alive)
                on_stop();
        });
        // One stop per process; a later signal is the handler's alone.
        return;
    }
}

} // namespace base
