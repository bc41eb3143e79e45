#ifndef BASE_WIN_THREAD_PRIORITY_H
#define BASE_WIN_THREAD_PRIORITY_H

namespace base::win {

// Thread priorities relative to the process's, as SetThreadPriority names them.
enum class ThreadPriority
{
    NORMAL,
    HIGHEST
};

// Sets the calling thread's scheduling priority: its nice value becomes the process's, lowered
// by 2 for HIGHEST. False when the system refuses (a user without the right to raise priority);
// errno and the last error then say why.
bool setCurrentThreadPriority(ThreadPriority priority);

} // namespace base::win

#endif // BASE_WIN_THREAD_PRIORITY_H
