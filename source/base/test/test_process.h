#ifndef BASE_TEST_TEST_PROCESS_H
#define BASE_TEST_TEST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base::test {

// A child process started from an argument vector (no shell), ended by its pid with SIGTERM (and
// SIGKILL after a grace time) when the object is destroyed.
class TestProcess
{
public:
    // Null (after a log line) when the program cannot be started. Output goes to |log_file| when
    // one is given, else it is discarded.
    static std::unique_ptr<TestProcess> start(const std::vector<std::string>& argv,
                                              const std::string& log_file = std::string());
    ~TestProcess();

    pid_t pid() const { return pid_; }

    // Waits for the process to end; its exit code, or -1 after a signal or the time-out.
    int waitForExit(std::chrono::milliseconds timeout);

    // True once the process has ended (it is reaped then).
    bool hasExited();

    // How the process ended ("exited with code 1", "ended by signal 9"); empty while it runs.
    std::string howItEnded();

private:
    explicit TestProcess(pid_t pid) : pid_(pid) {}

    pid_t pid_;
    void noteEnd(int status);

    bool exited_ = false;
    int exit_code_ = -1;
    int wait_status_ = 0;
};

// Waits for the child |pid| of this process to end and reaps it: its wait status, or nothing when
// it still runs after |timeout| (it is left running and unreaped) or is no child of this process.
// The wait sleeps until the child ends, on the descriptor the kernel gives for the process.
std::optional<int> waitForChildExit(pid_t pid, std::chrono::milliseconds timeout);

// The contents of /proc/|pid|/|name|; empty when the process is gone or the file cannot be read.
// The kernel fails the read of a file that opened while its process was being reaped (ESRCH); a
// stream read of it would throw out of the reader, so this reads the descriptor itself.
std::string readProcFile(pid_t pid, const char* name);

// A TCP port on 127.0.0.1 that nobody uses at the moment of the call, for a server that needs its
// port on its command line. It lies outside the kernel's ephemeral range where there is room, so
// that neither outgoing connections nor servers that let the kernel choose their port can take it
// before the server binds it.
uint16_t pickFreePort();

// True once something accepts TCP connections on 127.0.0.1:|port|. With |process|, false as soon
// as that process has ended (it could not bind the port, for instance).
bool waitForTcpPort(uint16_t port, std::chrono::milliseconds timeout,
                    TestProcess* process = nullptr);

// A port on 127.0.0.1 that refuses connections for as long as the object lives: the port is bound
// but not listened on, so no other socket can start listening there.
class ClosedPort
{
public:
    ClosedPort();
    ~ClosedPort();

    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;

    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
};

// A process that traces |tracee| (PTRACE_SEIZE), as |uid| and |gid| unless -1, and never reaps what
// it traces: a traced program's end goes to its tracer first, and its parent cannot reap it until
// the tracer lets go, which this one does only when it ends. Its pid, for the caller to kill and
// reap; -1 (logged) when it could not attach.
pid_t startHoldingTracer(pid_t tracee, uid_t uid = static_cast<uid_t>(-1),
                         gid_t gid = static_cast<gid_t>(-1));

} // namespace base::test

#endif // BASE_TEST_TEST_PROCESS_H
