#ifndef BASE_TEST_WAIT_UNTIL_H
#define BASE_TEST_WAIT_UNTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace base::test {

// How often waitUntil looks again: short against every deadline the tests give, long enough that
// the tests running in parallel on one machine do not spin.
inline constexpr std::chrono::milliseconds kWaitLookInterval{5};

// The deadline of a wait for something that happens at once on an idle machine: loaded machines
// and sanitized builds are far slower, and a wait ends as soon as the event comes.
inline constexpr std::chrono::milliseconds kDefaultWaitTimeout{std::chrono::seconds(30)};

// Waits on the calling thread, without running its message loop, until |condition| holds or
// |timeout| has passed; |condition| is looked at once more at the deadline. For waits on other
// threads and processes (a file written, a state reached, a counter moved); a test on a message
// loop uses runLoopUntil instead. On timeout the failure says how long it waited and gives
// |last_seen|'s account of the state found at the last look (the assertion names the condition):
//     ASSERT_TRUE(waitUntil([&] { return count() == 3; }, 5s,
//                           [&] { return "count " + std::to_string(count()); }));
inline ::testing::AssertionResult waitUntil(const std::function<bool()>& condition,
                                            std::chrono::milliseconds timeout = kDefaultWaitTimeout,
                                            const std::function<std::string()>& last_seen = {})
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // The time is read before the look, so the last look is never older than the deadline.
        const bool past_deadline = std::chrono::steady_clock::now() >= deadline;
        if (condition())
            return ::testing::AssertionSuccess();
        if (past_deadline)
            break;
        std::this_thread::sleep_for(kWaitLookInterval);
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "not reached within " << timeout.count() << " ms";
    if (last_seen)
        failure << "; last seen: " << last_seen();
    return failure;
}

} // namespace base::test

#endif // BASE_TEST_WAIT_UNTIL_H
