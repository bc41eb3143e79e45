#include "base/test/test_loop.h"

#include <memory>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"

namespace base::test {

namespace {

constexpr std::chrono::milliseconds kCheckInterval{5};

// Lives on the loop's thread: made by the run and checked only by the tasks it posts there, so it
// needs no thread check.
struct Waiter
{
    std::function<bool()> done;
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> quit;
    std::shared_ptr<TaskRunner> runner;
    // Cleared when the run ends, so a check still queued then does not quit a later run.
    bool active = true;
    bool result = false;

    void check(const std::shared_ptr<Waiter>& self)
    {
        if (!active)
            return;
        result = done();
        if (result || std::chrono::steady_clock::now() >= deadline)
        {
            active = false;
            quit();
            return;
        }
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
    waiter->active = false;
    return done();
}

void runLoopFor(std::chrono::milliseconds duration)
{
    runLoopUntil([]() { return false; }, duration);
}

} // namespace base::test
