#include "base/threading/thread.h"

#include "base/task_runner.h"
#include "base/test/wait_until.h"
#include "base/win/message_queue_win.h"
#include "base/win/scoped_com_initializer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace base {

namespace {

using std::chrono::milliseconds;

// Waits (generously) until the system thread |tid| of this process has ended.
::testing::AssertionResult waitForThreadExit(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    return test::waitUntil([&path]() { return !std::filesystem::exists(path); },
                           test::kDefaultWaitTimeout, [&path]() { return path + " still there"; });
}

class RecordingDelegate : public Thread::Delegate
{
public:
    void onBeforeThreadRunning() override
    {
        calls.push_back("before");
        current_loop_before = MessageLoop::current();
    }
    void onThreadRunning(MessageLoop* message_loop) override
    {
        calls.push_back("running");
        loop_given = message_loop;
        Thread::Delegate::onThreadRunning(message_loop);
    }
    void onAfterThreadRunning() override { calls.push_back("after"); }

    std::vector<std::string> calls;
    MessageLoop* current_loop_before = nullptr;
    MessageLoop* loop_given = nullptr;
};

class ThreadTest : public testing::TestWithParam<MessageLoop::Type>
{};

TEST_P(ThreadTest, RunsTasksOnItsOwnLoopAndStopsAfterQueuedWork)
{
    RecordingDelegate delegate;
    Thread thread;
    thread.stop(); // never started: nothing happens
    thread.start(GetParam(), &delegate);
    EXPECT_TRUE(thread.isRunning());

    auto runner = thread.taskRunner();
    ASSERT_TRUE(runner);
    EXPECT_FALSE(runner->belongsToCurrentThread());

    std::vector<int> ran;
    bool on_thread = false;
    pid_t tid = 0;
    runner->postTask([&]() {
        on_thread =
            runner->belongsToCurrentThread() && MessageLoop::current() == delegate.loop_given;
        tid = gettid();
    });
    for (int i = 0; i < 50; ++i)
        runner->postTask([&ran, i]() { ran.push_back(i); });

    // The loop ends after the tasks queued before the stop. A window thread is also sent
    // WM_QUIT, which may end its loop before them: wait for them there.
    std::promise<void> all_ran;
    if (GetParam() == MessageLoop::TYPE_WIN)
    {
        runner->postTask([&]() { all_ran.set_value(); });
        all_ran.get_future().wait();
    }
    thread.stop();
    thread.stop();
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(ran.size(), 50u);
    EXPECT_TRUE(on_thread);
    EXPECT_EQ(static_cast<uint32_t>(tid), thread.threadId());
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"before", "running", "after"}));
    EXPECT_EQ(delegate.current_loop_before, delegate.loop_given);
    EXPECT_EQ(thread.messageLoop(), nullptr);
    EXPECT_FALSE(runner->postTask([]() {})); // the loop is gone

    // A stopped thread starts again with a fresh loop.
    thread.start(GetParam());
    std::promise<bool> again;
    thread.taskRunner()->postTask([&]() { again.set_value(true); });
    EXPECT_TRUE(again.get_future().get());
}

TEST_P(ThreadTest, CreateWithTypeEndsWhenRunnerIsReleased)
{
    // The joiner is this thread's loop: the thread object is deleted (and joined) here.
    MessageLoop joiner_loop(MessageLoop::TYPE_DEFAULT);
    std::shared_ptr<TaskRunner> runner =
        Thread::createWithType(joiner_loop.taskRunner(), GetParam());

    std::promise<pid_t> tid;
    std::vector<int> ran;
    runner->postTask([&]() {
        tid.set_value(gettid());
        // Long enough that the release below finds the rest still queued: the slow task is
        // the case tested, not a wait for something.
        std::this_thread::sleep_for(milliseconds(20));
    });
    for (int i = 0; i < 100; ++i)
        runner->postTask([&ran, i]() { ran.push_back(i); });
    pid_t thread_tid = tid.get_future().get();
    runner.reset();

    // The deletion arrives on the joiner's loop once the thread is idle; run until then.
    joiner_loop.taskRunner()->postDelayedTask(joiner_loop.quitWhenIdleClosure(), milliseconds(1));
    ASSERT_TRUE(waitForThreadExit(thread_tid));
    joiner_loop.run();
    EXPECT_EQ(ran.size(), 100u);
}

TEST_P(ThreadTest, CreateWithTypeWithoutJoinerReclaimsItself)
{
    std::shared_ptr<TaskRunner> runner = Thread::createWithType(nullptr, GetParam());
    std::promise<pid_t> tid;
    runner->postTask([&]() { tid.set_value(gettid()); });
    pid_t thread_tid = tid.get_future().get();

    // postQuit quits when idle; the later release acts no more.
    EXPECT_TRUE(runner->postQuit());
    EXPECT_TRUE(waitForThreadExit(thread_tid));
    runner.reset(); // the stop task is dropped: its loop is gone
}

TEST(ThreadTest, StopFromTheThreadItselfThrows)
{
    Thread thread;
    thread.start(MessageLoop::TYPE_DEFAULT);
    std::promise<bool> threw;
    thread.taskRunner()->postTask([&]() {
        try
        {
            thread.stop();
            threw.set_value(false);
        }
        catch (const std::system_error&)
        {
            threw.set_value(true);
        }
    });
    EXPECT_TRUE(threw.get_future().get());
    thread.stop();
}

TEST(ThreadTest, ThreadsRunInASingleThreadedApartment)
{
    using win::ScopedComInitializer;

    for (Thread::ComMode mode : {Thread::COM_MODE_OLE, Thread::COM_MODE_STA})
    {
        SCOPED_TRACE(mode);
        Thread thread;
        thread.setComMode(mode);
        thread.start(MessageLoop::TYPE_WIN);
        std::promise<std::pair<win::HRESULT, win::HRESULT>> results;
        thread.taskRunner()->postTask([&]() {
            // The thread's own initialisation is already there: the same apartment is
            // "already initialised", another one is refused.
            ScopedComInitializer same(ScopedComInitializer::Apartment::SINGLE_THREADED);
            ScopedComInitializer other(ScopedComInitializer::Apartment::MULTI_THREADED);
            results.set_value({same.result(), other.result()});
        });
        auto [same, other] = results.get_future().get();
        EXPECT_EQ(same, ScopedComInitializer::kAlreadyInitialized);
        EXPECT_EQ(other, ScopedComInitializer::kChangedMode);
        thread.stop();
    }
}

TEST(ThreadTest, StopEndsAModalLoopOnAWindowThread)
{
    Thread thread;
    thread.start(MessageLoop::TYPE_WIN);
    std::promise<void> modal_loop_running;
    bool left_on_quit = false;

    // A task runs a modal message loop that ends only on WM_QUIT, as a dialog would.
    thread.taskRunner()->postTask([&]() {
        modal_loop_running.set_value();
        win::MSG msg;
        while (win::getMessage(&msg, nullptr, 0, 0))
            win::dispatchMessage(&msg);
        left_on_quit = true;
        win::postQuitMessage(static_cast<int>(msg.wparam));
    });
    modal_loop_running.get_future().wait();
    thread.stop(); // joins: both the modal loop and the thread's loop have ended
    EXPECT_TRUE(left_on_quit);
}

INSTANTIATE_TEST_SUITE_P(Pumps, ThreadTest,
                         testing::Values(MessageLoop::TYPE_DEFAULT, MessageLoop::TYPE_ASIO,
                                         MessageLoop::TYPE_WIN));

} // namespace

} // namespace base
