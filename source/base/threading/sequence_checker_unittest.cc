/*
 * Exercises the checker in both build types: debug builds test taking turns, nesting and overlap,
 * release builds only that the class is empty.
 */
#include "base/threading/sequence_checker.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <type_traits>

namespace base {
namespace {

#if !defined(NDEBUG)

TEST(SequenceCheckerTest, ThreadsTakeTurnsAndCallsNest)
{
    SequenceChecker checker;
    int calls = 0;
    auto use = [&]() {
        DCHECK_CALLED_ON_VALID_SEQUENCE(checker);
        // A method that calls another of the same object.
        auto inner = [&]() {
            DCHECK_CALLED_ON_VALID_SEQUENCE(checker);
            ++calls;
        };
        inner();
        inner();
    };
    use();
    // The join orders the other thread's use before the next one, which the plain int needs as
    // well.
    std::thread(use).join();
    // Back on the first thread after the other one left: still fine.
    use();
    // Three uses with two inner calls each: 3 * 2 = 6.
    EXPECT_EQ(calls, 6);
}

TEST(SequenceCheckerDeathTest, TwoThreadsAtOnceFailTheCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SequenceChecker checker;
    auto overlap = [&]() {
        std::promise<void> inside;
        std::promise<void> leave;
        std::thread holder([&]() {
            DCHECK_CALLED_ON_VALID_SEQUENCE(checker);
            inside.set_value();
            leave.get_future().wait();
        });
        // Without this wait the check below could run before the holder has entered, and would
        // then pass.
        inside.get_future().wait();
        {
            DCHECK_CALLED_ON_VALID_SEQUENCE(checker);
        }
        leave.set_value();
        holder.join();
    };
    EXPECT_DEATH(overlap(),
                 "Used by two threads at once: called at .*sequence_checker_unittest.cc");
}

#else

TEST(SequenceCheckerTest, ReleaseBuildsCheckNothing)
{
    static_assert(std::is_empty_v<SequenceChecker>);
}

#endif

} // namespace
} // namespace base
