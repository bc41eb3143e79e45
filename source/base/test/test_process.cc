/*
 * Starts, watches and ends the child processes of a test, and finds loopback ports for them. A
 * process object keeps one record of how its child ended, written by whichever wait reaps it;
 * later questions are answered from that record, since a reaped pid may already belong to another
 * process. For a server the order is to pick a port, start the program with it and then wait until
 * it accepts, which also gives up once the process has ended. The record has no lock.
 */
#include "base/test/test_process.h"

#include "base/logging.h"
#include "base/test/tied_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace base::test {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::chrono::seconds kTerminateGrace{5};

// Ports for servers started by tests are picked from here up to the ephemeral range.
constexpr uint32_t kFirstServicePort = 20000;
// Fewer free ports than this outside the ephemeral range make random picks collide too often.
constexpr uint32_t kMinServicePorts = 2000;
constexpr int kPickAttempts = 100;

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

// static
std::unique_ptr<TestProcess> TestProcess::start(const std::vector<std::string>& argv,
                                                const std::string& log_file)
{
    if (argv.empty())
        return nullptr;

    const std::string output = log_file.empty() ? "/dev/null" : log_file;
    const int no_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The test's own descriptors (pipes, relay and X connections) are not the child's: a child
    // that outlives their closing would keep their far ends from ever reading the end. The child
    // dies with the test process, so that a test that crashes leaves nothing running.
    pid_t pid = -1;
    if (no_input >= 0 && output_fd >= 0)
        pid = startTiedChild(argv, {no_input, output_fd, output_fd});
    // Saved here because the closes below may change errno before the failure is logged.
    const int error = errno;
    if (no_input >= 0)
        close(no_input);
    if (output_fd >= 0)
        close(output_fd);
    if (pid < 0)
    {
        errno = error;
        PLOG(ERROR) << "Unable to start " << argv[0];
        return nullptr;
    }
    return std::unique_ptr<TestProcess>(new TestProcess(pid));
}

TestProcess::~TestProcess()
{
    if (exited_)
        return;
    kill(pid_, SIGTERM);
    // -1 alone does not mean a time-out: a child that dies of the SIGTERM gives it too, but with
    // |exited_| set. Only one not yet reaped gets SIGKILL.
    if (waitForExit(kTerminateGrace) == -1 && !exited_)
    {
        kill(pid_, SIGKILL);
        int status = 0;
        // Blocks until the child can be reaped. One held by startHoldingTracer() cannot be until
        // its tracer ends, so that tracer must be killed before this object goes.
        waitpid(pid_, &status, 0);
    }
}

int TestProcess::waitForExit(std::chrono::milliseconds timeout)
{
    // A process already reaped keeps the code it ended with.
    if (exited_)
        return exit_code_;

    const std::optional<int> status = waitForChildExit(pid_, timeout);
    if (!status)
        return -1;
    noteEnd(*status);
    return exit_code_;
}

bool TestProcess::hasExited()
{
    if (exited_)
        return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
        noteEnd(status);
    return exited_;
}

std::string TestProcess::howItEnded()
{
    if (!hasExited())
        return std::string();
    if (WIFSIGNALED(wait_status_))
        return "ended by signal " + std::to_string(WTERMSIG(wait_status_));
    return "exited with code " + std::to_string(exit_code_);
}

void TestProcess::noteEnd(int status)
{
    exited_ = true;
    wait_status_ = status;
    // On Linux a status of 256 gives code 1, while 9, an end by SIGKILL, gives -1.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> waitForChildExit(pid_t pid, std::chrono::milliseconds timeout)
{
    // Readable once the process has ended. Without it (a kernel too old) the wait looks again
    // every poll interval.
    const int process_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<int> result;
    for (;;)
    {
        int status = 0;
        // Comes before the look at the clock, so that even a zero time-out reaps a child that has
        // already ended.
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid)
        {
            result = status;
            break;
        }
        // An error other than an interruption, such as ECHILD for a pid that is no child of ours,
        // will not pass with time.
        if (waited < 0 && errno != EINTR)
            break;
        // Rounded up, since 0.4 ms cut down to 0 would end the wait before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (process_fd >= 0)
        {
            pollfd descriptor = {process_fd, POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(left.count()));
        }
        else
        {
            std::this_thread::sleep_for(std::min(left, kPollInterval));
        }
    }
    if (process_fd >= 0)
        ::close(process_fd);
    return result;
}

std::string readProcFile(pid_t pid, const char* name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got > 0)
        {
            // Appended by count, so zero bytes, as between the arguments in "cmdline", are kept.
            text.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // What was read before the error is dropped: the caller gets the whole file or nothing.
        if (got < 0)
            text.clear();
        break;
    }
    ::close(fd);
    return text;
}

uint16_t pickFreePort()
{
    // Outside the ephemeral range (Linux's default is 32768-60999): below it, or above it when
    // the room below is too small.
    uint32_t ephemeral_low = 32768;
    uint32_t ephemeral_high = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
        range >> ephemeral_low >> ephemeral_high;

    uint32_t low = kFirstServicePort;
    uint32_t high = ephemeral_low; // exclusive
    // With the default range the picks run from 20000 to 32767. A range of 21000-60999 leaves only
    // 1000 ports below it, so they run from 61000 to 65535 instead. A range of 1024-65535 leaves
    // room on neither side: both bounds become 65536 and the kernel chooses.
    if (high < low + kMinServicePorts)
    {
        low = ephemeral_high + 1;
        high = 65536;
    }

    if (high >= low + kMinServicePorts)
    {
        std::random_device seed;
        std::mt19937 random(seed());
        std::uniform_int_distribution<uint32_t> pick(low, high - 1);

        for (int attempt = 0; attempt < kPickAttempts; ++attempt)
        {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return 0;
            const uint16_t port = static_cast<uint16_t>(pick(random));
            sockaddr_in address = loopback(port);
            const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            close(fd);
            if (free)
                return port;
        }
    }

    // No room outside the ephemeral range: let the kernel choose, and let the caller retry when
    // the port is taken before its server binds it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
        port = ntohs(address.sin_port);
    }
    // Gives the port up again, so another process may take it before the server does.
    close(fd);
    return port;
}

ClosedPort::ClosedPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
    {
        PLOG(ERROR) << "socket failed";
        return;
    }
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
        port_ = ntohs(address.sin_port);
    }
    else
    {
        // |port_| stays 0, which tells the caller that no port is held; the destructor still
        // closes the socket.
        PLOG(ERROR) << "bind failed";
    }
}

ClosedPort::~ClosedPort()
{
    if (fd_ >= 0)
        close(fd_);
}

bool waitForTcpPort(uint16_t port, std::chrono::milliseconds timeout, TestProcess* process)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (process && process->hasExited())
            return false;

        // A new socket for each try, because POSIX leaves the state of one whose connect failed
        // unspecified.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in address = loopback(port);
        const bool connected =
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        // The server sees this probe as a client that connects and leaves without sending
        // anything.
        close(fd);
        if (connected)
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

pid_t startHoldingTracer(pid_t tracee, uid_t uid, gid_t gid)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t tracer = ::fork();
    if (tracer == 0)
    {
        // Only system calls here: the caller may have threads.
        char result = 'y';
        // The user id changes last: once it is given up, the process may no longer have the right
        // to change its groups.
        if (uid != static_cast<uid_t>(-1) && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                                              ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
                                              ::syscall(SYS_setresuid, uid, uid, uid) != 0))
        {
            result = 'u';
        }
        if (result == 'y' && ::syscall(SYS_ptrace, PTRACE_SEIZE, tracee, nullptr, nullptr) != 0)
            result = 'n';
        [[maybe_unused]] ssize_t written = ::write(ready[1], &result, 1);
        // The trace lasts only as long as the tracer, so it sleeps until killed, and does so after
        // a failure too.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char result = 'n';
    // Our copy of the write end is closed by now, so a child that dies before it answers gives end
    // of file here instead of a wait without end, and |result| stays 'n'.
    const bool read = tracer > 0 && ::read(ready[0], &result, 1) == 1;
    ::close(ready[0]);
    if (read && result == 'y')
        return tracer;
    LOG(ERROR) << "Cannot trace process " << tracee
               << (result == 'u' ? ": cannot become the user" : "");
    // Without this check a failed fork would pass -1 to kill(), which signals every process we may
    // signal.
    if (tracer > 0)
    {
        ::kill(tracer, SIGKILL);
        ::waitpid(tracer, nullptr, 0);
    }
    return -1;
}

} // namespace base::test
