#include "base/ipc/test/ipc_test_util.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"

namespace base::test {

namespace {

constexpr std::chrono::milliseconds kPollInterval(2);

} // namespace

ScopedIpcDirectory::ScopedIpcDirectory()
{
    if (const char* previous = std::getenv("ORVINTA_IPC_DIR"))
        previous_ = previous;

    // Directly under /tmp rather than $TMPDIR: tests run helpers as another user, who must reach
    // the sockets, and a private temporary folder may be closed to them.
    char name[] = "/tmp/orvinta-ipc-test-XXXXXX";
    if (::mkdtemp(name))
    {
        path_ = name;
        ::chmod(name, 01777);
        ::setenv("ORVINTA_IPC_DIR", name, 1);
    }
}

ScopedIpcDirectory::~ScopedIpcDirectory()
{
    if (previous_)
        ::setenv("ORVINTA_IPC_DIR", previous_->c_str(), 1);
    else
        ::unsetenv("ORVINTA_IPC_DIR");

    if (!path_.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

bool runLoopUntil(MessageLoop* loop, const std::function<bool()>& done,
                  std::chrono::milliseconds timeout)
{
    // Checks left queued after this run ends find the state inactive and do nothing.
    struct State
    {
        std::function<bool()> done;
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<TaskRunner> runner;
        bool active = true;
    };
    auto state = std::make_shared<State>();
    state->done = done;
    state->deadline = std::chrono::steady_clock::now() + timeout;
    state->runner = loop->taskRunner();

    struct Check
    {
        static void run(std::shared_ptr<State> state)
        {
            if (!state->active)
                return;
            if (state->done() || std::chrono::steady_clock::now() >= state->deadline)
            {
                state->active = false;
                state->runner->postQuit();
                return;
            }
            state->runner->postDelayedTask([state]() { run(state); }, kPollInterval);
        }
    };

    state->runner->postTask([state]() { Check::run(state); });
    loop->run();
    state->active = false;
    return done();
}

void runLoopFor(MessageLoop* loop, std::chrono::milliseconds duration)
{
    std::shared_ptr<TaskRunner> runner = loop->taskRunner();
    runner->postDelayedTask([runner]() { runner->postQuit(); }, duration);
    loop->run();
}

} // namespace base::test
