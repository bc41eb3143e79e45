#include "base/message_loop/message_loop.h"

#include "base/message_loop/message_pump_asio.h"
#include "base/task_runner.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace base {

namespace {

using std::chrono::milliseconds;

// Runs a closure when destroyed; tells where and whether a task's captures died.
class OnDestroy
{
public:
    explicit OnDestroy(std::function<void()> callback) : callback_(std::move(callback)) {}
    ~OnDestroy()
    {
        if (callback_)
            callback_();
    }

private:
    std::function<void()> callback_;
};

class MessageLoopTest : public testing::TestWithParam<MessageLoop::Type>
{};

std::string typeName(const testing::TestParamInfo<MessageLoop::Type>& info)
{
    switch (info.param)
    {
        case MessageLoop::TYPE_ASIO:
            return "Asio";
        case MessageLoop::TYPE_WIN:
            return "Win";
        default:
            return "Default";
    }
}

TEST(PendingTaskTest, DelayedQueueOrder)
{
    using TimePoint = PendingTask::TimePoint;
    const TimePoint t1 = TimePoint() + milliseconds(100);
    const TimePoint t2 = TimePoint() + milliseconds(200);

    struct Case
    {
        const char* name;
        std::vector<std::pair<TimePoint, int32_t>> pushed; // due time, sequence number
        std::vector<int> expected;                         // indexes into |pushed|, run order
    };

    const Case cases[] = {
        {"earlier due time first", {{t2, 0}, {t1, 1}}, {1, 0}},
        {"equal due times by sequence", {{t1, 2}, {t1, 0}, {t1, 1}}, {1, 2, 0}},
        {"due time beats sequence", {{t2, 0}, {t1, 5}}, {1, 0}},
        {"wrap: max before min", {{t1, INT_MIN}, {t1, INT_MAX}}, {1, 0}},
        {"wrap: around zero", {{t1, 1}, {t1, -1}, {t1, 0}}, {1, 2, 0}},
        {"wrap: counter ran past max",
         {{t1, INT_MIN + 1}, {t1, INT_MAX - 1}, {t1, INT_MIN}, {t1, INT_MAX}},
         {1, 3, 2, 0}},
        {"wrap mixed with due times", {{t2, INT_MAX}, {t1, INT_MIN}, {t2, INT_MIN}}, {1, 0, 2}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DelayedTaskQueue queue;
        std::vector<int> order;
        for (size_t i = 0; i < c.pushed.size(); ++i)
        {
            PendingTask task([&order, i]() { order.push_back(static_cast<int>(i)); },
                             c.pushed[i].first, true);
            task.sequence_num = c.pushed[i].second;
            queue.push(std::move(task));
        }
        while (!queue.empty())
        {
            PendingTask task(std::move(const_cast<PendingTask&>(queue.top())));
            queue.pop();
            task.task();
        }
        EXPECT_EQ(order, c.expected);
    }
}

TEST_P(MessageLoopTest, TasksRunInPostingOrder)
{
    MessageLoop loop(GetParam());
    auto runner = loop.taskRunner();
    std::vector<int> order;

    // Tasks from another thread, then one posted by a running task: it runs after those queued.
    std::thread poster([&]() {
        for (int i = 0; i < 100; ++i)
            runner->postTask([&order, i]() { order.push_back(i); });
    });
    poster.join();

    runner->postTask([&]() {
        order.push_back(100);
        runner->postTask([&]() { order.push_back(102); });
    });
    runner->postTask([&]() { order.push_back(101); });
    runner->postTask([&]() { order.push_back(103); });
    runner->postTask(loop.quitWhenIdleClosure());
    loop.run();

    ASSERT_EQ(order.size(), 104u);
    for (int i = 0; i < 104; ++i)
    {
        // 102 was posted after 103 was already queued.
        int expected = i == 102 ? 103 : i == 103 ? 102 : i;
        EXPECT_EQ(order[i], expected) << "at " << i;
    }
}

TEST_P(MessageLoopTest, DelayedTasks)
{
    MessageLoop loop(GetParam());
    auto runner = loop.taskRunner();
    std::vector<std::string> order;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration ran_after_40{};

    // A non-positive delay acts as postTask; equal delays keep their posting order.
    runner->postDelayedTask([&]() { order.push_back("neg"); }, milliseconds(-5));
    runner->postDelayedTask([&]() { order.push_back("d40a"); }, milliseconds(40));
    runner->postDelayedTask(
        [&]() {
            order.push_back("d40b");
            ran_after_40 = std::chrono::steady_clock::now() - start;
        },
        milliseconds(40));
    runner->postDelayedTask([&]() { order.push_back("d20"); }, milliseconds(20));
    runner->postTask([&]() { order.push_back("now"); });
    runner->postDelayedTask(loop.quitClosure(), milliseconds(60));
    loop.run();

    EXPECT_EQ(order, (std::vector<std::string>{"neg", "now", "d20", "d40a", "d40b"}));
    EXPECT_GE(ran_after_40, milliseconds(40));
}

TEST_P(MessageLoopTest, VeryLongDelaysNeverComeDue)
{
    MessageLoop loop(GetParam());
    auto runner = loop.taskRunner();
    int ran = 0;

    // Delays whose due time in nanoseconds would not fit the clock: they must neither wrap into
    // the past and run at once, nor overflow a wait.
    runner->postDelayedTask([&]() { ++ran; }, milliseconds::max());
    runner->postNonNestableDelayedTask([&]() { ++ran; }, std::chrono::hours(24 * 365 * 1000));
    // The loop waits for the far due time until another thread makes it quit; the pause is the
    // time in which nothing may run.
    std::thread quitter([runner]() {
        std::this_thread::sleep_for(milliseconds(30));
        runner->postQuit();
    });
    loop.run();
    quitter.join();

    EXPECT_EQ(ran, 0);
}

TEST_P(MessageLoopTest, EarlierDelayedTaskIsNotHeldBackByALaterOne)
{
    MessageLoop loop(GetParam());
    auto runner = loop.taskRunner();
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration ran_after{};

    runner->postDelayedTask([]() {}, milliseconds(5000));
    runner->postTask([&]() {
        // Reaches the delayed queue after the 5 s task is already waiting there.
        runner->postDelayedTask(
            [&]() {
                ran_after = std::chrono::steady_clock::now() - start;
                loop.quitClosure()();
            },
            milliseconds(20));
    });
    loop.run();
    EXPECT_GE(ran_after, milliseconds(20));
    EXPECT_LT(ran_after, milliseconds(2500));
}

TEST_P(MessageLoopTest, WakesForTasksPostedFromOtherThreads)
{
    MessageLoop loop(GetParam());
    auto runner = loop.taskRunner();
    std::promise<void> loop_waiting;
    std::atomic<int> ran = 0;

    // The poster waits until the loop is idle (blocked in its pump), then posts one task at a
    // time: each must wake the pump on its own.
    runner->postTask([&]() { loop_waiting.set_value(); });
    std::thread poster([&]() {
        loop_waiting.get_future().wait();
        for (int i = 0; i < 20; ++i)
        {
            int before = ran.load();
            runner->postTask([&]() { ++ran; });
            while (ran.load() == before)
                std::this_thread::yield();
        }
        runner->postQuit();
    });
    loop.run();
    poster.join();
    EXPECT_EQ(ran.load(), 20);
}

TEST_P(MessageLoopTest, NonNestableTasksWaitForIdle)
{
    MessageLoop loop(GetParam());
    auto runner = loop.taskRunner();
    std::vector<std::string> order;

    runner->postNonNestableTask([&]() { order.push_back("n1"); });
    runner->postNonNestableTask([&]() { order.push_back("n2"); });
    runner->postTask([&]() { order.push_back("t1"); });
    runner->postNonNestableDelayedTask([&]() { order.push_back("nd"); }, milliseconds(10));
    runner->postTask([&]() {
        order.push_back("t2");
        runner->postTask([&]() { order.push_back("t3"); });
    });
    runner->postDelayedTask([&]() { loop.quitWhenIdleClosure()(); }, milliseconds(30));
    loop.run();

    EXPECT_EQ(order, (std::vector<std::string>{"t1", "t2", "t3", "n1", "n2", "nd"}));
}

TEST_P(MessageLoopTest, NestedRunRunsOnlyDeferredWork)
{
    MessageLoop loop(GetParam());
    auto runner = loop.taskRunner();
    std::vector<std::string> order;

    // n1 and the quitting n2 are deferred before t1 starts its nested run; inside it, the
    // nestable task posted by t1 and the due delayed task must wait until t1 returns.
    runner->postNonNestableTask([&]() { order.push_back("n1"); });
    runner->postNonNestableTask([&]() {
        order.push_back("n2");
        loop.quitClosure()();
    });
    runner->postDelayedTask([&]() { order.push_back("delayed"); }, milliseconds(1));
    runner->postTask([&]() {
        order.push_back("t1 begin");
        runner->postTask([&]() { order.push_back("b"); });
        // A slow task: once it ends, the delayed task is due.
        std::this_thread::sleep_for(milliseconds(5));
        loop.run();
        order.push_back("t1 end");
    });
    runner->postDelayedTask(loop.quitWhenIdleClosure(), milliseconds(20));
    loop.run();

    EXPECT_EQ(order, (std::vector<std::string>{"t1 begin", "n1", "n2", "t1 end", "delayed", "b"}));
}

TEST_P(MessageLoopTest, QuitEndsRunAfterTaskAndLoopRunsAgain)
{
    MessageLoop loop(GetParam());
    auto runner = loop.taskRunner();
    std::vector<int> order;

    runner->postTask([&]() { order.push_back(1); });
    runner->postQuit();
    runner->postTask([&]() { order.push_back(2); });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1}));

    runner->postQuit();
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Once quit-when-idle was received, every later run ends at its first idle moment.
    runner->postTask(loop.quitWhenIdleClosure());
    loop.run();
    runner->postTask([&]() { order.push_back(3); });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_P(MessageLoopTest, DeleteSoon)
{
    auto loop = std::make_unique<MessageLoop>(GetParam());
    auto runner = loop->taskRunner();
    std::vector<std::string> order;
    pid_t deleted_on = 0;

    runner->postTask([&]() {
        auto object = std::make_unique<OnDestroy>([&]() {
            order.push_back("deleted");
            deleted_on = gettid();
        });
        // Deleted at the next idle moment, after the ready work, not inside this task.
        runner->deleteSoon(std::move(object));
        runner->postTask([&]() { order.push_back("ready"); });
        order.push_back("task end");
    });

    std::thread([&]() {
        runner->deleteSoon(std::make_unique<OnDestroy>([&]() { order.push_back("other"); }));
    }).join();
    runner->postDelayedTask(loop->quitWhenIdleClosure(), milliseconds(1));
    loop->run();
    EXPECT_EQ(order, (std::vector<std::string>{"task end", "ready", "other", "deleted"}));
    EXPECT_EQ(deleted_on, gettid());

    // Queued when the loop is destroyed: deleted by the destructor.
    order.clear();
    runner->deleteSoon(std::make_unique<OnDestroy>([&]() { order.push_back("at teardown"); }));
    EXPECT_TRUE(order.empty());
    loop.reset();
    EXPECT_EQ(order, (std::vector<std::string>{"at teardown"}));

    // The loop is gone: deleted at once on the calling thread.
    std::thread([&]() {
        pid_t caller = gettid();
        runner->deleteSoon(std::make_unique<OnDestroy>([&]() { deleted_on = gettid(); }));
        EXPECT_EQ(deleted_on, caller);
    }).join();

    runner->deleteSoon(std::unique_ptr<OnDestroy>()); // a null object is fine
}

TEST_P(MessageLoopTest, PostingAfterLoopIsGone)
{
    auto loop = std::make_unique<MessageLoop>(GetParam());
    std::shared_ptr<TaskRunner> runner = loop->taskRunner();
    EXPECT_EQ(MessageLoop::current(), loop.get());
    loop.reset();
    EXPECT_EQ(MessageLoop::current(), nullptr);

    struct Post
    {
        const char* name;
        std::function<bool(std::function<void()>)> post;
    };
    const Post posts[] = {
        {"postTask", [&](auto task) { return runner->postTask(std::move(task)); }},
        {"postDelayedTask",
         [&](auto task) { return runner->postDelayedTask(std::move(task), milliseconds(5)); }},
        {"postNonNestableTask",
         [&](auto task) { return runner->postNonNestableTask(std::move(task)); }},
        {"postNonNestableDelayedTask",
         [&](auto task) {
             return runner->postNonNestableDelayedTask(std::move(task), milliseconds(5));
         }},
    };

    for (const Post& p : posts)
    {
        SCOPED_TRACE(p.name);
        bool destroyed = false;
        auto guard = std::make_shared<OnDestroy>([&]() { destroyed = true; });
        bool ran = false;
        std::function<void()> task = [guard, &ran]() { ran = true; };
        guard.reset();
        EXPECT_FALSE(p.post(std::move(task)));
        EXPECT_TRUE(destroyed); // destroyed before the post returned
        EXPECT_FALSE(ran);
    }
    EXPECT_FALSE(runner->postQuit());
    EXPECT_TRUE(runner->belongsToCurrentThread());

    bool other_thread_answer = true;
    std::thread([&]() { other_thread_answer = runner->belongsToCurrentThread(); }).join();
    EXPECT_FALSE(other_thread_answer);
}

TEST_P(MessageLoopTest, DestructorDrainsTasksThatPostWhileDestroyed)
{
    auto loop = std::make_unique<MessageLoop>(GetParam());
    std::shared_ptr<TaskRunner> runner = loop->taskRunner();

    // A chain: each destroyed task posts the next one (immediate, delayed or non-nestable).
    int destroyed = 0;
    int destroyed_while_current = 0;
    std::function<void(int)> post_chain = [&](int left) {
        auto guard = std::make_shared<OnDestroy>([&, left]() {
            ++destroyed;
            if (MessageLoop::current())
                ++destroyed_while_current;
            if (left > 0)
                post_chain(left - 1);
        });
        switch (left % 3)
        {
            case 0:
                runner->postTask([guard]() {});
                break;
            case 1:
                runner->postDelayedTask([guard]() {}, milliseconds(1000));
                break;
            default:
                runner->postNonNestableTask([guard]() {});
                break;
        }
    };
    post_chain(30);
    loop.reset();
    EXPECT_EQ(destroyed, 31);
    EXPECT_EQ(destroyed_while_current, 31); // all of them by the drain passes

    // A task that re-posts itself whenever it is destroyed does not hang the destructor. It
    // stops once the loop is no longer current (the drop would otherwise recurse forever).
    loop = std::make_unique<MessageLoop>(GetParam());
    runner = loop->taskRunner();
    int endless = 0;
    std::function<void()> post_forever = [&]() {
        auto guard = std::make_shared<OnDestroy>([&]() {
            ++endless;
            if (MessageLoop::current())
                post_forever();
        });
        runner->postTask([guard]() {});
    };
    post_forever();
    loop.reset();
    EXPECT_GE(endless, 100);
    EXPECT_LE(endless, 250);
}

INSTANTIATE_TEST_SUITE_P(Pumps, MessageLoopTest,
                         testing::Values(MessageLoop::TYPE_DEFAULT, MessageLoop::TYPE_ASIO,
                                         MessageLoop::TYPE_WIN),
                         typeName);

TEST(MessageLoopAsioTest, IoHandlersRunBesideTasks)
{
    MessageLoop loop(MessageLoop::TYPE_ASIO);
    EXPECT_EQ(MessageLoop::current(), &loop);
    boost::asio::io_context& io_context = loop.pumpAsio()->ioContext();
    std::vector<std::string> order;

    // A timer completion wakes a pump that has no task, and a task can quit from a handler.
    boost::asio::steady_timer timer(io_context, milliseconds(20));
    timer.async_wait([&](const boost::system::error_code& error) {
        EXPECT_FALSE(error);
        order.push_back("timer");
        loop.taskRunner()->postTask([&]() {
            order.push_back("task after timer");
            loop.quitClosure()();
        });
    });
    loop.taskRunner()->postTask([&]() {
        order.push_back("task");
        boost::asio::post(io_context, [&]() { order.push_back("handler"); });
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"task", "handler", "timer", "task after timer"}));
}

} // namespace

} // namespace base
