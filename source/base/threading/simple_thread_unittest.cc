#include "base/threading/simple_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

namespace base {
namespace {

TEST(SimpleThreadTest, StartRunsAndStopJoins)
{
    SimpleThread thread;
    EXPECT_FALSE(thread.isRunning());
    thread.stop(); // safe when never started

    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    thread.start([&] {
        ++runs;
        while (!release)
            std::this_thread::yield();
    });
    EXPECT_TRUE(thread.isRunning());
    // Starting a thread that runs does nothing.
    thread.start([&] { runs += 100; });
    release = true;
    thread.stop();
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(runs, 1);
}

// A closure that returns at once: start() still returns, and the thread can start again.
TEST(SimpleThreadTest, ClosureThatEndsAtOnce)
{
    SimpleThread thread;
    std::atomic<int> runs{0};
    for (int i = 0; i < 200; ++i)
    {
        thread.start([&] { ++runs; });
        thread.stop();
    }
    EXPECT_EQ(runs, 200);
}

TEST(SimpleThreadTest, StopFromItselfThrows)
{
    SimpleThread thread;
    std::atomic<bool> threw{false};
    std::atomic<bool> done{false};
    thread.start([&] {
        try
        {
            thread.stop();
        }
        catch (const std::system_error& error)
        {
            threw = error.code() == std::errc::resource_deadlock_would_occur;
        }
        done = true;
    });
    while (!done)
        std::this_thread::yield();
    thread.stop();
    EXPECT_TRUE(threw);
}

} // namespace
} // namespace base
