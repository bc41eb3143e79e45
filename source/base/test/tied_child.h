#ifndef BASE_TEST_TIED_CHILD_H
#define BASE_TEST_TIED_CHILD_H

#include <sys/types.h>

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
// descriptor of ours. The child has this process's environment and an empty signal mask. The
// fork happens on a thread that lasts as long as the process (the kernel ties the child to the
// thread that forked it, not to the process), so any thread may call this; it returns after the
// program has been executed. The child's pid, or -1 with errno set (then nothing runs).
pid_t startTiedChild(const std::vector<std::string>& argv, const std::vector<int>& descriptors);

} // namespace base::test

#endif // BASE_TEST_TIED_CHILD_H
