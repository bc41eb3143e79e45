#include "base/threading/waitable_timer.h"

#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/threading/scoped_task_runner.h"
#include "base/threading/thread.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace base {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The timers run on a real thread; each test drives it by posting and waiting.
class WaitableTimerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        thread_.start(MessageLoop::TYPE_DEFAULT);
        runner_ = thread_.taskRunner();
    }

    void TearDown() override { thread_.stop(); }

    // Runs |closure| on the timer thread and waits for it.
    void runOnThread(std::function<void()> closure)
    {
        std::promise<void> done;
        runner_->postTask([&]() {
            closure();
            done.set_value();
        });
        done.get_future().wait();
    }

    Thread thread_;
    std::shared_ptr<TaskRunner> runner_;
};

TEST_F(WaitableTimerTest, RepeatingTimerStoppedFromItsOwnCallback)
{
    std::unique_ptr<WaitableTimer> timer;
    std::promise<void> stopped;
    int calls = 0;

    runOnThread([&]() {
        timer = std::make_unique<WaitableTimer>(WaitableTimer::REPEATED, runner_);
        timer->start(milliseconds(2), [&]() {
            if (++calls == 3)
            {
                timer->stop();
                // Nothing can fire any more: a later check sees the same count.
                runner_->postDelayedTask([&]() { stopped.set_value(); }, milliseconds(30));
            }
        });
    });
    stopped.get_future().wait();
    runOnThread([&]() {
        EXPECT_EQ(calls, 3);
        EXPECT_FALSE(timer->isActive());
        timer.reset();
    });
}

TEST_F(WaitableTimerTest, TimerDestroyedOrRestartedFromItsOwnCallback)
{
    std::unique_ptr<WaitableTimer> timer;
    std::promise<void> done;
    std::vector<std::string> calls;

    runOnThread([&]() {
        timer = std::make_unique<WaitableTimer>(WaitableTimer::REPEATED, runner_);
        timer->start(milliseconds(1), [&]() {
            calls.push_back("first");
            // Restarting inside the callback replaces the timer.
            timer->start(milliseconds(1), [&]() {
                calls.push_back("second");
                if (calls.size() == 3)
                {
                    timer.reset(); // destroying it from its own callback is fine too
                    runner_->postDelayedTask([&]() { done.set_value(); }, milliseconds(20));
                }
            });
        });
    });
    done.get_future().wait();
    runOnThread([&]() {
        EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "second"}));
    });
}

TEST_F(WaitableTimerTest, RepeatingPeriodStartsAfterSlowCallback)
{
    std::unique_ptr<WaitableTimer> timer;
    std::promise<void> done;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> ends;

    runOnThread([&]() {
        timer = std::make_unique<WaitableTimer>(WaitableTimer::REPEATED, runner_);
        timer->start(milliseconds(5), [&]() {
            starts.push_back(Clock::now());
            // Three periods long: the slow callback is the case tested.
            std::this_thread::sleep_for(milliseconds(15));
            ends.push_back(Clock::now());
            if (starts.size() == 3)
            {
                timer->stop();
                done.set_value();
            }
        });
    });
    done.get_future().wait();
    runOnThread([&]() {
        ASSERT_EQ(starts.size(), 3u);
        for (size_t i = 1; i < starts.size(); ++i)
            EXPECT_GE(starts[i] - ends[i - 1], milliseconds(5)) << "period " << i;
        timer.reset();
    });
}

TEST_F(WaitableTimerTest, SingleShotRestartedBeforeItFired)
{
    std::unique_ptr<WaitableTimer> timer;
    std::promise<void> done;
    std::vector<std::string> calls;
    Clock::time_point restarted;
    Clock::time_point fired;

    runOnThread([&]() {
        timer = std::make_unique<WaitableTimer>(WaitableTimer::SINGLE_SHOT, runner_);
        timer->start(milliseconds(5), [&]() { calls.push_back("old"); });
        restarted = Clock::now();
        timer->start(milliseconds(25), [&]() {
            calls.push_back("new");
            fired = Clock::now();
        });
        // Long enough for a second firing to show up, if there were one.
        runner_->postDelayedTask([&]() { done.set_value(); }, milliseconds(80));
    });
    done.get_future().wait();
    runOnThread([&]() {
        EXPECT_EQ(calls, (std::vector<std::string>{"new"}));
        EXPECT_GE(fired - restarted, milliseconds(25));
        timer.reset();
    });
}

TEST_F(WaitableTimerTest, ScopedTaskRunnerDropsTasksOfADestroyedOwner)
{
    std::vector<std::string> ran;
    std::promise<void> blocker_running;
    std::promise<void> release_blocker;

    // Hold the thread busy so that the scoped tasks are still queued when their owner dies.
    runner_->postTask([&]() {
        blocker_running.set_value();
        release_blocker.get_future().wait();
    });
    blocker_running.get_future().wait();

    std::unique_ptr<ScopedTaskRunner> kept;
    std::unique_ptr<ScopedTaskRunner> dropped;
    // Owner objects belong to the runner's thread: the test posts everything from there.
    runner_->postTask([&]() {
        kept = std::make_unique<ScopedTaskRunner>(runner_);
        dropped = std::make_unique<ScopedTaskRunner>(runner_);
        EXPECT_TRUE(kept->postTask([&]() { ran.push_back("kept"); }));
        EXPECT_TRUE(dropped->postTask([&]() { ran.push_back("dropped"); }));
        dropped.reset();
    });
    release_blocker.set_value();
    runOnThread([]() {}); // the scoped tasks were queued behind this one
    runOnThread([&]() {
        EXPECT_EQ(ran, (std::vector<std::string>{"kept"}));
        kept.reset();
    });
}

} // namespace

} // namespace base
