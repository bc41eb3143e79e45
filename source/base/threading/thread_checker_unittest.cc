/*
 * Tests the checker in both build modes: in debug builds it holds to one thread until it is
 * detached, in release builds it accepts a call from another thread. The second thread is joined
 * before its answer is read.
 */
#include "base/threading/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

bool checkOnOtherThread(const ThreadChecker& checker)
{
    bool result = false;
    std::thread([&]() { result = checker.calledOnValidThread(); }).join();
    return result;
}

#if !defined(NDEBUG)

TEST(ThreadCheckerTest, BoundToItsThreadUntilDetached)
{
    ThreadChecker checker;
    EXPECT_TRUE(checker.calledOnValidThread());
    EXPECT_FALSE(checkOnOtherThread(checker));

    // A detached checker belongs to the first thread that checks it, and only to that one.
    checker.detachFromThread();
    EXPECT_TRUE(checkOnOtherThread(checker));
    EXPECT_FALSE(checker.calledOnValidThread());
}

TEST(ThreadCheckerDeathTest, WrongThreadFailsTheCheck)
{
    // The threadsafe style runs the test again in a fresh process rather than carrying on from a
    // bare fork, which matters because the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadChecker checker;
    auto use_elsewhere = [&]() {
        std::thread([&]() { DCHECK_CALLED_ON_VALID_THREAD(checker); }).join();
    };
    EXPECT_DEATH(use_elsewhere(), "Check failed: .*calledOnValidThread.*wrong thread");
}

#else

TEST(ThreadCheckerTest, ReleaseBuildsCheckNothing)
{
    ThreadChecker checker;
    EXPECT_TRUE(checkOnOtherThread(checker));
    static_assert(std::is_empty_v<ThreadChecker>);
}

#endif

} // namespace
} // namespace base
