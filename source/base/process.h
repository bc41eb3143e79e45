#ifndef BASE_PROCESS_H
#define BASE_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Starting a program: the one way every part of the product runs another program, from an
// argument vector (never through a shell), with the environment, identity, folder, standard
// streams and process group the caller asks for; then waiting for it with a time limit while
// its output is captured, or leaving it to a background reaper.

namespace base {

// Where a standard stream of the program goes.
enum class ProcessStream
{
    // The caller's own stream.
    INHERIT,
    // /dev/null.
    NUL,
    // A pipe that Process::finish reads (output and error only).
    CAPTURE,
    // Standard error only: wherever standard output goes.
    TO_OUTPUT,
};

// The user a program runs as: its ids and supplementary groups.
struct ProcessIdentity
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct ProcessOptions
{
    // The program's arguments; the first names the program.
    std::vector<std::string> argv;
    // The file to execute when it is not argv[0]'s.
    std::string program;
    // A name without a slash is looked up in the PATH of the program's environment (the caller's
    // when none is given; the system's default search path when that has none); without it such
    // a name is a file of the caller's folder. A relative path with a slash is taken from the
    // caller's folder.
    bool search_path = false;
    // "NAME=value" entries; nothing means the caller's environment.
    std::optional<std::vector<std::string>> environment;
    // The user the program runs as; nothing, or the caller's own real and effective ids, keeps
    // the caller's identity (changing it needs privileges such a caller lacks).
    std::optional<ProcessIdentity> identity;
    // Empty keeps the caller's folder.
    std::string working_folder;
    ProcessStream input = ProcessStream::NUL;
    ProcessStream output = ProcessStream::INHERIT;
    ProcessStream error = ProcessStream::INHERIT;
    // A session of its own (and so a process group of its own, without a controlling terminal).
    bool new_session = false;
    // A process group of its own, in the caller's session.
    bool new_process_group = false;
    // Every signal at its default action and none blocked, whatever the caller had; without it
    // the program keeps the signals the caller ignores and the calling thread's mask.
    bool default_signals = false;
    // The program's nice value, when set and the caller may give it (a value below the caller's
    // own needs the privilege; without it the program runs at the caller's).
    std::optional<int> nice;
    // Descriptors of the caller the program gets, as (caller's descriptor, the program's number
    // for it, at least 3). No other descriptor of the caller reaches the program.
    std::vector<std::pair<int, int>> descriptors;
    // Captured output beyond this many bytes per stream is read and dropped, so that a program
    // that writes without end neither blocks nor fills the caller's memory.
    size_t output_limit = 1024 * 1024;
};

// Why a program did not start: the step that failed and its errno.
struct ProcessFailure
{
    // "fork", "pipe2", "search", "execve", "chdir", "setuid", ... (a static text).
    const char* step = "";
    int error = 0;

    // "<step>: <strerror>".
    std::string text() const;
};

// How a program that ran ended.
struct ProcessResult
{
    // The program was still running at the time limit and was killed.
    bool timed_out = false;
    // The wait status (WIFEXITED and the rest); that of SIGKILL for a program not reaped.
    int status = 0;
    // The program was reaped. A program whose end a tracer holds is not waited for: it stays
    // the object's, for Process::detach() (or the destructor) to leave to the reaper.
    bool reaped = true;
    std::string output;
    std::string error_output;
    // Captured output beyond ProcessOptions::output_limit was dropped.
    bool output_truncated = false;

    bool exited() const;
    // The exit code; -1 for a program ended by a signal.
    int exitCode() const;
    // The signal that ended the program; 0 when it exited.
    int signal() const;
    // As a shell reports it: the exit code, or 128 plus the signal.
    int shellCode() const;
};

// A started program, owned by this object until it is reaped or detached. Used on one thread.
// A program neither reaped nor detached when the object is destroyed is killed, and reaped then or,
// when it is not gone shortly after (a tracer holds its end), by the reaper.
//
// Nothing here waits without bound on a program that ended: the reaper, one thread for the whole
// process, reaps the programs left to it with WNOHANG as their pidfds say they ended, and tries
// again every half second one whose tracer holds it.
class Process
{
public:
    // The program running, or null with |failure| (when given) and errno saying which step
    // failed; a program that cannot be executed is a failure of the start, never a child that
    // exits with 127.
    static std::unique_ptr<Process> start(const ProcessOptions& options,
                                          ProcessFailure* failure = nullptr);

    // Starts the program and finishes it; nothing (with |failure|) when it could not start.
    static std::optional<ProcessResult> run(const ProcessOptions& options,
                                            std::chrono::milliseconds time_limit,
                                            ProcessFailure* failure = nullptr);

    ~Process();

    pid_t pid() const { return pid_; }
    // A descriptor that becomes readable when the program ends (a pidfd); -1 where the kernel has
    // none. Valid until the object is destroyed or the descriptor taken.
    int pidfd() const { return pidfd_; }
    // Hands the pidfd to the caller, who closes it.
    int takePidfd();

    // Reads the captured streams until the program ends, and reaps it. A program still running
    // after |time_limit| is killed (SIGKILL) and reported as timed out. A program that cannot be
    // reaped within a quarter of a second of its end (a tracer holds it) is reported not reaped
    // and left to detach() or the destructor. Output that a program's own children write after
    // it ended is not waited for.
    ProcessResult finish(std::chrono::milliseconds time_limit);

    // Waits up to |timeout| for the end and reaps the program: its wait status, or nothing while
    // it runs. Captured streams are not read: use finish for a program whose output is captured.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // Sends |signal| to the program (through the pidfd, so never to a process that took its id
    // after it was reaped); false once it is reaped or the signal cannot be sent.
    bool kill(int signal);

    // Leaves the program running (or unreaped); the reaper reaps it when it ends and then calls
    // |on_reaped|, when given, with its wait status, on the reaper's thread.
    void detach(std::function<void(int status)> on_reaped = nullptr);

    // The file that |name| names in |search_path| (folders separated by ':', an empty one the
    // current folder): the first regular file there that may be executed.
    static std::optional<std::string> findProgram(std::string_view name,
                                                  std::string_view search_path);

    // Effectively infinite time limit for finish and wait.
    static constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

private:
    Process(pid_t pid, int pidfd, int output_fd, int error_fd);

    pid_t pid_;
    int pidfd_;
    int output_fd_;
    int error_fd_;
    size_t output_limit_ = 0;
    bool reaped_ = false;

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
};

} // namespace base

#endif // BASE_PROCESS_H
