#ifndef BASE_IPC_TEST_CHILD_PROCESS_H
#define BASE_IPC_TEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace base::test {

// A child process for two-process tests: started with argv (no shell), its stdin and stdout
// connected to pipes. The destructor kills and reaps a child that is still running.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();

    bool start(const std::vector<std::string>& argv);

    pid_t pid() const { return pid_; }

    // One line of the child's stdout without its newline; nullopt on end of file or timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // Writes |line| and a newline to the child's stdin; false when the child no longer reads.
    bool writeLine(const std::string& line);

    // Closes the child's stdin, which helpers take as the signal to finish.
    void closeStdin();

    void kill(int signal_number);

    // The child's wait status, or nullopt when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffered_;

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
};

// The helper program that plays the other process in the tests.
std::string helperPath();

} // namespace base::test

#endif // BASE_IPC_TEST_CHILD_PROCESS_H
