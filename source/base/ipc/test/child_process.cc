/*
 * Runs a helper program as a forked child and talks to it line by line over two pipes. start()
 * comes first and stores the pid and the parent's pipe ends, which the other methods use. Output
 * passes from the pipe into buffered_, from which readLine() cuts lines.
 */
#include "base/ipc/test/child_process.h"

#include "base/files/file_util.h"
#include "base/test/test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace base::test {

ChildProcess::~ChildProcess()
{
    if (pid_ > 0)
    {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (stdin_fd_ >= 0)
        ::close(stdin_fd_);
    if (stdout_fd_ >= 0)
        ::close(stdout_fd_);
}

bool ChildProcess::start(const std::vector<std::string>& argv)
{
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return false;
    }

    // Built before fork(), so the child allocates no memory; the pointers borrow argv's strings,
    // and execv() needs the closing null.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // True from start() means only that the fork worked: a failed execv() shows up later as exit
    // code 127.
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0)
    {
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        // Nothing else of the test's: a child holding another child's stdin would keep that one
        // from reading its end.
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }

    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    pid_ = pid;
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    // One fixed deadline covers all rounds, so output trickling in without a newline can't extend
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Checked before the deadline, so a line already buffered is returned even with a zero
        // timeout.
        size_t end = buffered_.find('\n');
        if (end != std::string::npos)
        {
            // With "ab\ncd" buffered, end is 2: "ab" is returned and "cd" stays for the next call.
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;

        pollfd fd = {stdout_fd_, POLLIN, 0};
        int result = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return std::nullopt;

        char buffer[256];
        ssize_t count = ::read(stdout_fd_, buffer, sizeof(buffer));
        if (count <= 0)
            return std::nullopt;
        buffered_.append(buffer, static_cast<size_t>(count));
    }
}

bool ChildProcess::writeLine(const std::string& line)
{
    if (stdin_fd_ < 0)
        return false;
    return writeDescriptor(stdin_fd_, line + '\n');
}

void ChildProcess::closeStdin()
{
    if (stdin_fd_ >= 0)
    {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

void ChildProcess::kill(int signal_number)
{
    if (pid_ > 0)
        ::kill(pid_, signal_number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    const std::optional<int> status = waitForChildExit(pid_, timeout);
    // Once reaped, the pid may be reused by the system; -1 keeps kill() and the destructor from
    // signalling a stranger.
    if (status)
        pid_ = -1;
    return status;
}

std::string helperPath()
{
    return IPC_TEST_HELPER_PATH;
}

} // namespace base::test
