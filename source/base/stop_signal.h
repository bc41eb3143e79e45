#ifndef BASE_STOP_SIGNAL_H
#define BASE_STOP_SIGNAL_H

#include <functional>
#include <memory>
#include <thread>

// How a program takes SIGINT (Ctrl-C in a terminal) and SIGTERM (a service manager's stop, a
// kill): the first of them asks for an orderly stop, any later one ends the process at once by
// the signal's default action. One process-wide handler serves every program, so that each stops
// the same way.

namespace base {

class TaskRunner;

// Installs the process's handler for SIGINT and SIGTERM (again is harmless). Until a target is
// set, the first signal is kept and handed to the next target.
void installStopSignalHandler();

// The descriptor to which the first stop signal writes its number as one byte (a pipe's write
// end, non-blocking); -1 for none. Set to a target after the signal came, it gets the byte at
// once. A consumer may see the byte twice and must act once.
void setStopSignalTarget(int fd);

// "SIGINT", "SIGTERM", or the number for any other signal.
const char* stopSignalName(int signal_number);

// Runs |on_stop| once on the thread of |task_runner| when the first stop signal comes, after one
// INFO line naming the signal; a second signal ends the process without waiting for it.
//
// Made and destroyed on the thread of |task_runner|, before the loop it posts to is destroyed;
// one watcher per process at a time. Its own thread waits for the signal. A signal that comes
// after the watcher is gone is ignored (the program is ending then); a second one still ends the
// process.
class StopSignalWatcher
{
public:
    StopSignalWatcher(std::shared_ptr<TaskRunner> task_runner, std::function<void()> on_stop);
    ~StopSignalWatcher();

private:
    void watch();

    std::shared_ptr<TaskRunner> task_runner_;
    std::function<void()> on_stop_;
    // Cleared when the watcher goes, so that a stop posted just before is not run.
    std::shared_ptr<bool> alive_;
    int signal_pipe_[2] = {-1, -1};
    int shutdown_fd_ = -1;
    std::thread thread_;

    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;
};

} // namespace base

#endif // BASE_STOP_SIGNAL_H
