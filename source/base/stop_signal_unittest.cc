#include "base/stop_signal.h"

#include "base/message_loop/message_loop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace base {
namespace {

// Each case runs in a child of its own: the handler is the whole process's.
class StopSignalDeathTest : public testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first signal is an orderly stop on the loop; a second one, while that stop is still under
// way, ends the process at once by its default action.
TEST_F(StopSignalDeathTest, FirstSignalStopsInOrderSecondEndsAtOnce)
{
    for (int signal_number : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal_number);
        EXPECT_EXIT(
            {
                MessageLoop loop(MessageLoop::TYPE_ASIO);
                StopSignalWatcher watcher(loop.taskRunner(), [signal_number]() {
                    std::fprintf(stderr, "orderly stop\n");
                    ::raise(signal_number);
                    // Not reached: the second signal has ended the process.
                    ::_exit(0);
                });
                ::raise(signal_number);
                loop.run();
            },
            testing::KilledBySignal(signal_number), "orderly stop");
    }
}

// A signal that comes before the program has its watcher is kept for it, not lost.
TEST_F(StopSignalDeathTest, SignalBeforeTheWatcherIsKeptForIt)
{
    EXPECT_EXIT(
        {
            installStopSignalHandler();
            ::raise(SIGTERM);
            {
                MessageLoop loop(MessageLoop::TYPE_ASIO);
                // The loop ends and the watcher goes (its thread joined) before the exit.
                StopSignalWatcher watcher(loop.taskRunner(), [quit = loop.quitClosure()]() {
                    std::fprintf(stderr, "kept for the watcher\n");
                    quit();
                });
                loop.run();
            }
            ::_exit(0);
        },
        testing::ExitedWithCode(0), "kept for the watcher");
}

} // namespace
} // namespace base
