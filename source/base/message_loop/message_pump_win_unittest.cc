#include "base/message_loop/message_pump_win.h"

#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/win/message_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <unistd.h>
#include <thread>
#include <vector>

namespace base {

namespace {

using std::chrono::milliseconds;

constexpr win::UINT kWorkMessage = win::WM_USER + 1;
constexpr win::UINT kEnterModalLoop = win::WM_USER + 20;
constexpr win::UINT kLeaveModalLoop = win::WM_USER + 21;

// A modal message loop, as a system move loop or a dialog runs one: it takes and dispatches
// messages itself until its window receives kLeaveModalLoop, or until WM_QUIT (which it posts
// again for the loop around it). The leave message may reach the window through any loop that
// dispatches it, including the pump's replacement of a work message.
class ModalLoop
{
public:
    ModalLoop()
    {
        EXPECT_TRUE(
            window_.create([this](win::UINT message, win::WPARAM, win::LPARAM, win::LRESULT&) {
                if (message == kLeaveModalLoop)
                    leave_ = true;
                return false;
            }));
    }

    // Any thread.
    void leaveLater() { win::postMessage(window_.hwnd(), kLeaveModalLoop, 0, 0); }

    // Answers true when WM_QUIT ended it.
    bool run()
    {
        leave_ = false;
        win::MSG msg;
        while (!leave_)
        {
            if (!win::getMessage(&msg, nullptr, 0, 0))
            {
                win::postQuitMessage(static_cast<int>(msg.wparam));
                return true;
            }
            win::translateMessage(&msg);
            win::dispatchMessage(&msg);
        }
        return false;
    }

private:
    win::MessageWindow window_;
    bool leave_ = false;
};

// Takes the queued messages without dispatching them.
std::vector<win::MSG> takeQueue()
{
    std::vector<win::MSG> messages;
    win::MSG msg;
    while (win::peekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE))
        messages.push_back(msg);
    return messages;
}

// The tests share the main thread's message queue: each starts with it empty.
class MessagePumpWinTest : public testing::Test
{
protected:
    void SetUp() override { takeQueue(); }
    void TearDown() override { takeQueue(); }
};

TEST_F(MessagePumpWinTest, OneWorkMessageForManyWakeUps)
{
    MessageLoop loop(MessageLoop::TYPE_WIN);
    MessagePumpForWin* pump = loop.pumpWin();
    ASSERT_NE(pump->hwnd(), nullptr);

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
    {
        threads.emplace_back([pump]() {
            for (int j = 0; j < 100; ++j)
                pump->scheduleWork();
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    int work_messages = 0;
    for (const win::MSG& msg : takeQueue())
    {
        if (msg.message == kWorkMessage && msg.hwnd == pump->hwnd())
            ++work_messages;
    }
    EXPECT_EQ(work_messages, 1);
}

TEST_F(MessagePumpWinTest, QuitMessageEndsEveryRunOfTheThread)
{
    MessageLoop loop(MessageLoop::TYPE_WIN);
    auto runner = loop.taskRunner();
    std::vector<std::string> order;

    runner->postTask([&]() {
        order.push_back("outer task");
        win::postQuitMessage(3);
        loop.run(); // ends on WM_QUIT, which is posted again for the enclosing run
        order.push_back("nested run ended");
    });
    runner->postTask([&]() { order.push_back("never"); });
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"outer task", "nested run ended"}));

    std::vector<win::MSG> left = takeQueue();
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back().message, win::WM_QUIT);
    EXPECT_EQ(left.back().wparam, 3u);
}

TEST_F(MessagePumpWinTest, DispatcherSeesMessagesAndCanEndTheRun)
{
    class Dispatcher : public MessagePumpForWin::Dispatcher
    {
    public:
        bool dispatch(const win::MSG& msg) override
        {
            messages.push_back(msg.message);
            return msg.message != kLeaveModalLoop;
        }
        std::vector<win::UINT> messages;
    };

    MessageLoop loop(MessageLoop::TYPE_WIN);
    Dispatcher dispatcher;
    bool task_ran = false;
    loop.taskRunner()->postTask([&]() { task_ran = true; });
    win::postMessage(nullptr, kEnterModalLoop, 0, 0);
    win::postMessage(nullptr, kLeaveModalLoop, 0, 0);
    loop.pumpWin()->runWithDispatcher(&loop, &dispatcher);
    EXPECT_TRUE(task_ran);
    EXPECT_EQ(dispatcher.messages, (std::vector<win::UINT>{kEnterModalLoop, kLeaveModalLoop}));
}

TEST_F(MessagePumpWinTest, DelayedTaskRunsOnTheFirstTimerMessage)
{
    // Counts the timer messages and hands every message on as the pump would.
    class TimerCounter : public MessagePumpForWin::Dispatcher
    {
    public:
        bool dispatch(const win::MSG& msg) override
        {
            if (msg.message == win::WM_TIMER)
                ++timer_messages;
            win::translateMessage(&msg);
            win::dispatchMessage(&msg);
            return true;
        }
        int timer_messages = 0;
    };

    // A timer that fired before the due time would find nothing due and wait a further minimum
    // period: a second timer message, and a task up to 10 ms late.
    for (milliseconds delay : {milliseconds(12), milliseconds(25), milliseconds(40)})
    {
        SCOPED_TRACE(delay.count());
        MessageLoop loop(MessageLoop::TYPE_WIN);
        TimerCounter counter;
        int timer_messages_before_task = -1;
        loop.taskRunner()->postDelayedTask(
            [&]() {
                timer_messages_before_task = counter.timer_messages;
                loop.pumpWin()->quit();
            },
            delay);
        loop.pumpWin()->runWithDispatcher(&loop, &counter);
        EXPECT_GE(timer_messages_before_task, 0);
        EXPECT_LE(timer_messages_before_task, 1);
        takeQueue();
    }
}

TEST_F(MessagePumpWinTest, ModalLoopOutsideATaskStillRunsTasks)
{
    MessageLoop loop(MessageLoop::TYPE_WIN);
    auto runner = loop.taskRunner();
    std::vector<std::string> order;
    bool in_modal_loop = false;

    // A window of the thread enters a modal loop from its window procedure.
    ModalLoop modal_loop;
    win::MessageWindow window;
    ASSERT_TRUE(window.create([&](win::UINT message, win::WPARAM, win::LPARAM, win::LRESULT&) {
        if (message == kEnterModalLoop)
        {
            in_modal_loop = true;
            modal_loop.run();
            in_modal_loop = false;
            order.push_back("modal loop left");
        }
        return false;
    }));

    win::postMessage(window.hwnd(), kEnterModalLoop, 0, 0);
    runner->postTask([&]() { order.push_back(in_modal_loop ? "task in modal" : "task"); });
    runner->postDelayedTask(
        [&]() {
            order.push_back(in_modal_loop ? "delayed in modal" : "delayed");
            modal_loop.leaveLater();
        },
        milliseconds(20));
    runner->postDelayedTask(loop.quitClosure(), milliseconds(40));
    loop.run();

    EXPECT_EQ(order,
              (std::vector<std::string>{"task in modal", "delayed in modal", "modal loop left"}));
}

TEST_F(MessagePumpWinTest, WatchedDescriptorWakesTheRunningPump)
{
    // How a display connection joins the window thread: its descriptor is watched, and the
    // callback runs on the thread while the pump waits for nothing else.
    MessageLoop loop(MessageLoop::TYPE_WIN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    ASSERT_TRUE(win::addQueueWatch(fds[0], [&]() {
        char byte;
        ASSERT_EQ(read(fds[0], &byte, 1), 1);
        received += byte;
        if (received.size() == 3)
            loop.quitClosure()();
    }));

    // Paced writes, so the pump waits before each byte: a wake for each is the case tested.
    std::thread writer([&]() {
        for (char byte : std::string("abc"))
        {
            std::this_thread::sleep_for(milliseconds(5));
            ASSERT_EQ(write(fds[1], &byte, 1), 1);
        }
    });
    loop.run();
    writer.join();
    EXPECT_EQ(received, "abc");
    EXPECT_TRUE(win::removeQueueWatch(fds[0]));
    close(fds[0]);
    close(fds[1]);
}

TEST_F(MessagePumpWinTest, ModalLoopInsideATaskRunsNoTasks)
{
    MessageLoop loop(MessageLoop::TYPE_WIN);
    auto runner = loop.taskRunner();
    ModalLoop modal_loop;
    std::vector<std::string> order;

    runner->postTask([&]() {
        order.push_back("modal task begins");
        // Another thread posts a task (its work message reaches the modal loop), waits until
        // the loop has surely dispatched it, then lets the loop end. The task must not run
        // meanwhile, so there is no event to wait for: the pause stays.
        std::thread helper([&]() {
            runner->postTask([&]() { order.push_back("posted during modal loop"); });
            std::this_thread::sleep_for(milliseconds(30));
            modal_loop.leaveLater();
        });
        modal_loop.run();
        helper.join();
        order.push_back("modal task ends");
    });
    runner->postDelayedTask(loop.quitWhenIdleClosure(), milliseconds(10));
    loop.run();

    EXPECT_EQ(order, (std::vector<std::string>{"modal task begins", "modal task ends",
                                               "posted during modal loop"}));
}

} // namespace

} // namespace base
