/*
 * Runs the monitor against a test X11 screen, with real device motion standing for the local
 * person and InputInjectorWin supplying the injected events. The fixture gives the monitor
 * separate hook and timer threads, and a recording listener carries timestamped changes from both
 * to the test thread. Hook installation is posted, so the tests start the monitor, set the
 * listener and flush the hook thread before they move the mouse. A variant that captures the log
 * also checks repeated starts and stops.
 */
#include "host/desktop_agent/local_input_monitor_win.h"

#include "base/desktop/test/x11_screen.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/test/log_capture.h"
#include "base/threading/thread.h"
#include "host/desktop_agent/win/input_injector_win.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// Starts arrive on the hook thread and ends on the timer thread while the test thread reads, so
// the mutex covers every access to the list.
class RecordingListener : public LocalInputMonitor::Listener
{
public:
    void onLocalInputChanged(bool active) override
    {
        std::scoped_lock lock(lock_);
        changes_.push_back({active, Clock::now()});
        changed_.notify_all();
    }

    // Waits until |count| changes have come, at most |timeout|.
    bool waitFor(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(lock_);
        // The predicate also catches changes that came before the call. It asks for at least the
        // count, so a test that allows no extras must check the size as well.
        return changed_.wait_for(lock, timeout, [&]() { return changes_.size() >= count; });
    }

    // Returns a copy, which the caller can read without the lock while more changes come in.
    std::vector<std::pair<bool, Clock::time_point>> changes()
    {
        std::scoped_lock lock(lock_);
        return changes_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<bool, Clock::time_point>> changes_;
};

// Moves the pointer through the screen's own mouse device, as the person at the computer does.
class LocalMouse
{
public:
    // Connects to the default display, so the test screen must already be running. If no device
    // has the expected name, the device stays null and valid() tells so.
    LocalMouse()
    {
        display_ = XOpenDisplay(nullptr);
        int count = 0;
        XDeviceInfo* devices = XListInputDevices(display_, &count);
        for (int i = 0; i < count; ++i)
        {
            if (std::string_view(devices[i].name) == "Xvfb mouse")
                device_ = XOpenDevice(display_, devices[i].id);
        }
        XFreeDeviceList(devices);
    }

    ~LocalMouse()
    {
        if (device_)
            XCloseDevice(display_, device_);
        XCloseDisplay(display_);
    }

    bool valid() const { return device_ != nullptr; }

    void moveTo(int x, int y)
    {
        int axes[2] = {x, y};
        // False makes the coordinates absolute; the two values fill the axes from 0 on, x and then
        // y.
        XTestFakeDeviceMotionEvent(display_, device_, False, 0, axes, 2, CurrentTime);
        // Waits until the server has processed the motion, so a time taken after moveTo() isn't
        // earlier than the move.
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    XDevice* device_ = nullptr;
};

class LocalInputMonitorWinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = base::test::X11Screen::start();
        ASSERT_TRUE(screen_);
        // The hook needs a thread with a window-message loop, because the system calls the hook
        // procedure through it.
        hook_thread_.start(base::MessageLoop::TYPE_WIN);
        timer_thread_.start(base::MessageLoop::TYPE_ASIO);
        monitor_ = LocalInputMonitor::create(timer_thread_.taskRunner(), hook_thread_.taskRunner());
    }

    void TearDown() override
    {
        // Goes first, while both threads still run, because its destructor posts the unhooking to
        // the hook thread.
        monitor_.reset();
        timer_thread_.stop();
        hook_thread_.stop();
    }

    // Waits until the hook thread has run everything posted so far (the hook is installed).
    void flushHookThread()
    {
        std::mutex lock;
        std::condition_variable done;
        bool ran = false;
        hook_thread_.taskRunner()->postTask([&]() {
            std::scoped_lock guard(lock);
            ran = true;
            // Notifying under the lock keeps the waiter from returning, and so destroying these
            // locals, while the task still uses them.
            done.notify_all();
        });
        std::unique_lock guard(lock);
        done.wait(guard, [&]() { return ran; });
    }

    std::unique_ptr<base::test::X11Screen> screen_;
    base::Thread hook_thread_;
    base::Thread timer_thread_;
    std::unique_ptr<LocalInputMonitor> monitor_;
    RecordingListener listener_;
};

TEST_F(LocalInputMonitorWinTest, LocalUseStartsOnceAndEndsTwoSecondsAfterTheLastMove)
{
    LocalMouse mouse;
    ASSERT_TRUE(mouse.valid());
    monitor_->start();
    monitor_->setListener(&listener_);
    flushHookThread();

    // A stream of local moves for a second gives one start; the pauses pace the moves.
    Clock::time_point last_move;
    // 20 moves 50 ms apart fill about one second. Each gap is far below the 2-second limit, so the
    // activity never lapses in between.
    for (int i = 0; i < 20; ++i)
    {
        mouse.moveTo(100 + i, 100);
        last_move = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listener_.waitFor(2, std::chrono::seconds(5)));
    const auto changes = listener_.changes();
    // The wait is satisfied by two or more changes; the exact size rules out a repeated start.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].first);
    EXPECT_FALSE(changes[1].first);
    const auto idle = changes[1].second - last_move;
    EXPECT_GE(idle, std::chrono::milliseconds(2000));
    // 2000 ms of idling plus up to 100 ms until the next check leaves about 500 ms for scheduling
    // delays.
    EXPECT_LT(idle, std::chrono::milliseconds(2600));
}

TEST_F(LocalInputMonitorWinTest, InjectedInputIsNotLocal)
{
    monitor_->start();
    monitor_->setListener(&listener_);
    flushHookThread();

    base::Thread injection_thread;
    injection_thread.start(base::MessageLoop::TYPE_ASIO);
    {
        // The inner scope destroys the injector before its thread is stopped.
        InputInjectorWin injector(injection_thread.taskRunner());
        for (int i = 0; i < 20; ++i)
        {
            proto::MouseEvent event;
            event.set_x(10 + i);
            event.set_y(10);
            // Odd steps hold the left button and even ones release it, so button changes are
            // covered along with moves.
            event.set_mask(i % 2 ? proto::MouseEvent::LEFT_BUTTON : 0);
            injector.injectMouseEvent(event);
        }
    }
    injection_thread.stop();
    // Silence can only be shown by waiting it out, so a passing run spends the full 500 ms here.
    EXPECT_FALSE(listener_.waitFor(1, std::chrono::milliseconds(500)));

    // While a local move right after is reported.
    LocalMouse mouse;
    // Shows that the hook and the listener were working, so the silence above came from the
    // filtering.
    mouse.moveTo(300, 300);
    EXPECT_TRUE(listener_.waitFor(1, std::chrono::seconds(5)));
}

// The capture sets the logging level, which the monitor's threads read as they log: it begins
// before they start and ends after they stop.
class LocalInputMonitorWinLogTest : public LocalInputMonitorWinTest
{
protected:
    void SetUp() override
    {
        log_.emplace();
        LocalInputMonitorWinTest::SetUp();
    }

    void TearDown() override
    {
        LocalInputMonitorWinTest::TearDown();
        log_.reset();
    }

    // Optional so that SetUp and TearDown decide when the capture begins and ends, not the
    // fixture's own lifetime.
    std::optional<base::test::LogCapture> log_;
};

TEST_F(LocalInputMonitorWinLogTest, ListenerOnlyWhileStarted)
{
    base::test::LogCapture& log = *log_;
    LocalMouse mouse;

    // Ignored before start.
    monitor_->setListener(&listener_);
    monitor_->start();
    monitor_->start();
    EXPECT_TRUE(log.contains("LocalInputMonitor already started"));
    flushHookThread();

    // A move without a listener reports nothing, even once a listener is set.
    mouse.moveTo(50, 60);
    EXPECT_FALSE(listener_.waitFor(1, std::chrono::milliseconds(300)));
    // The earlier move only refreshed the timestamp: without a listener it didn't mark the input
    // active, so nothing is pending to be delivered now.
    monitor_->setListener(&listener_);
    EXPECT_FALSE(listener_.waitFor(1, std::chrono::milliseconds(300)));

    monitor_->stop();
    monitor_->stop();
    EXPECT_TRUE(log.contains("LocalInputMonitor already stopped"));
    // Lets the posted unhooking run before the next move.
    flushHookThread();
    mouse.moveTo(70, 80);
    EXPECT_FALSE(listener_.waitFor(1, std::chrono::milliseconds(300)));
}

} // namespace
} // namespace host
