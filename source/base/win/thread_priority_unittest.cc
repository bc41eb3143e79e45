/*
 * Checks against the kernel's own nice values that HIGHEST raises one thread by two steps, that
 * NORMAL undoes it, and that the process's main thread ends with the value it had.
 */
#include "base/win/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace base::win {
namespace {

TEST(ThreadPriorityTest, HighestIsTwoAboveTheProcessForThisThreadOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "raising a priority needs root";

    const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    int raised = 0;
    int restored = 0;
    // A separate thread is needed because getpid() names the main thread, whose value must stay
    // unchanged for the comparison.
    std::thread worker([&]() {
        ASSERT_TRUE(setCurrentThreadPriority(ThreadPriority::HIGHEST));
        raised = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        ASSERT_TRUE(setCurrentThreadPriority(ThreadPriority::NORMAL));
        restored = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    worker.join();

    EXPECT_EQ(raised, std::max(process_nice - 2, -20));
    EXPECT_EQ(restored, process_nice);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())), process_nice);
}

} // namespace
} // namespace base::win
