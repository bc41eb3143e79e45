/*
 * Runs the current thread's message loop until a condition holds or time runs out. The condition
 * is polled by a task that posts itself again every 5 ms on the same loop, so it runs between the
 * loop's other tasks.
 */
#include "base/net/test/test_loop.h"

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"

#include <memory>

namespace base::test {

namespace {

constexpr std::chrono::milliseconds kCheckInterval{5};

struct Waiter
{
    std::function<bool()> done;
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> quit;
    std::shared_ptr<TaskRunner> runner;
    bool result = false;

    void check(const std::shared_ptr<Waiter>& self)
    {
        // Tested before the deadline, so even a zero time-out gives the condition one chance.
        result = done();
        if (result || std::chrono::steady_clock::now() >= deadline)
        {
            quit();
            return;
        }
        // The task holds a reference to the waiter, which keeps it alive while a check is pending.
        runner->postDelayedTask([self]() { self->check(self); }, kCheckInterval);
    }
};

} // namespace

bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    MessageLoop* loop = MessageLoop::current();
    CHECK(loop);

    auto waiter = std::make_shared<Waiter>();
    waiter->done = done;
    waiter->deadline = std::chrono::steady_clock::now() + timeout;
    waiter->quit = loop->quitClosure();
    waiter->runner = loop->taskRunner();
    waiter->runner->postTask([waiter]() { waiter->check(waiter); });
    loop->run();
    return waiter->result;
}

void runLoopFor(std::chrono::milliseconds duration)
{
    runLoopUntil([]() { return false; }, duration);
}

} // namespace base::test
