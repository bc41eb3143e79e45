#include "base/win/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/system_error.h"

namespace base::win {

namespace {

// THREAD_PRIORITY_HIGHEST is two steps above the process's base priority.
constexpr int kHighestNiceOffset = -2;
constexpr int kMinNice = -20;

} // namespace

bool setCurrentThreadPriority(ThreadPriority priority)
{
    // getpriority answers -1 for a valid nice value too; errno tells them apart.
    errno = 0;
    const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (process_nice == -1 && errno != 0)
    {
        setLastErrorFromErrno();
        return false;
    }

    const int nice = priority == ThreadPriority::HIGHEST
                         ? std::max(process_nice + kHighestNiceOffset, kMinNice)
                         : process_nice;
    // On Linux the nice value of a thread id is the thread's own.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) != 0)
    {
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

} // namespace base::win
