#ifndef BASE_TEST_TIED_CHILD_H
#define BASE_TEST_TIED_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace base::test {

// Starts |argv| (argv[0] is searched in PATH when it has no slash) as a child process that the
// kernel kills with SIGKILL as soon as this process ends, however it ends: a test that fails a
// check, crashes or is killed at its time-out leaves none of its servers (X, D-Bus, sound, a
// compositor) running, and none of them keeps the test runner's output pipe open, which makes the
// runner wait for its end of file until its own time-out.
//
// |descriptors|[i] of this process becomes descriptor i of the child; the child gets no other
// descriptor of ours. The child has this process's environment, an empty signal mask and the
// default actions of SIGINT and SIGQUIT (which a runner in the background ignores). The
// fork happens on a thread that lasts as long as the process (the kernel ties the child to the
// thread that forked it, not to the process): the main thread when it calls, which then starts
// no thread, else a thread started for it, so any thread may call this; it returns after the
// program has been executed. The child's pid, or -1 with errno set (then nothing runs).
pid_t startTiedChild(const std::vector<std::string>& argv, const std::vector<int>& descriptors);

// The step beneath startTiedChild, for a child that must do more before its exec: forks on the
// lasting thread a child that the kernel kills as soon as this process ends, and runs |child| in
// it, which may use system calls only (the other threads' locks stay taken in the child) and
// should end in an exec or _exit (returning ends the child with 127). The child keeps every
// descriptor of ours that is not close-on-exec. Its pid, or -1 with errno set.
pid_t forkTiedChild(const std::function<void()>& child);

} // namespace base::test

#endif // BASE_TEST_TIED_CHILD_H
