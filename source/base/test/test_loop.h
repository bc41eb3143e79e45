#ifndef BASE_TEST_TEST_LOOP_H
#define BASE_TEST_TEST_LOOP_H

#include <chrono>
#include <functional>

namespace base::test {

// Runs the calling thread's message loop until |done| answers true (checked between tasks, every
// few milliseconds) or |timeout| has passed. Answers the last value of |done|.
bool runLoopUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs the calling thread's loop for |duration|, letting pending work finish; used to show that
// something does NOT happen.
void runLoopFor(std::chrono::milliseconds duration);

} // namespace base::test

#endif // BASE_TEST_TEST_LOOP_H
