#include "base/win/message_queue_win.h"

#include "base/logging.h"
#include "base/system_error.h"
#include "base/win/message_window.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

namespace base::win {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr UINT kTestMessage = WM_USER + 10;

// A hidden window that records what it receives.
class RecordingWindow
{
public:
    RecordingWindow()
    {
        EXPECT_TRUE(window_.create([this](UINT message, WPARAM wparam, LPARAM, LRESULT& result) {
            received.push_back({message, wparam});
            if (message == kTestMessage)
            {
                result = static_cast<LRESULT>(wparam) * 2;
                return true;
            }
            return false;
        }));
    }

    HWND hwnd() const { return window_.hwnd(); }

    std::vector<std::pair<UINT, WPARAM>> received;

private:
    MessageWindow window_;
};

// Takes every queued message, dispatching those for windows; answers the message numbers.
std::vector<UINT> drainQueue()
{
    std::vector<UINT> messages;
    MSG msg;
    while (peekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        messages.push_back(msg.message);
        dispatchMessage(&msg);
    }
    return messages;
}

// The tests share the main thread's queue: each starts with it empty.
class MessageQueueWinTest : public testing::Test
{
protected:
    void SetUp() override { drainQueue(); }
    void TearDown() override { drainQueue(); }
};

TEST_F(MessageQueueWinTest, MessageWindowNamesAndLifetime)
{
    HWND hwnd;
    {
        RecordingWindow window;
        hwnd = window.hwnd();
        ASSERT_NE(hwnd, nullptr);
        EXPECT_TRUE(isWindow(hwnd));
        EXPECT_EQ(windowClassName(hwnd), L"Velmora_MessageWindowClass");
        EXPECT_EQ(windowTitle(hwnd), L"Velmora_MessageWindow");
        // The handler saw the creation; a handled message answers the handler's result.
        ASSERT_FALSE(window.received.empty());
        EXPECT_EQ(window.received.front().first, WM_CREATE);
        EXPECT_EQ(sendMessage(hwnd, kTestMessage, 21, 0), 42);

        // A second window shares the registered class.
        RecordingWindow second;
        EXPECT_NE(second.hwnd(), nullptr);
        EXPECT_NE(second.hwnd(), hwnd);
    }

    // Gone with its object: posting to the stale handle fails, and so does a timer on it.
    EXPECT_FALSE(isWindow(hwnd));
    EXPECT_FALSE(postMessage(hwnd, kTestMessage, 0, 0));
    EXPECT_EQ(lastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(setTimer(hwnd, 1, 10), 0u);
    drainQueue();
}

TEST_F(MessageQueueWinTest, PostedMessagesComeInOrderAndQuitComesLast)
{
    RecordingWindow window;
    postQuitMessage(7);
    for (WPARAM i = 0; i < 5; ++i)
        ASSERT_TRUE(postMessage(window.hwnd(), kTestMessage, i, 0));
    ASSERT_TRUE(postMessage(nullptr, kTestMessage + 1, 0, 0)); // a thread message

    // A filtered peek skips messages of other windows and leaves the rest in place.
    MSG msg;
    ASSERT_TRUE(peekMessage(&msg, nullptr, kTestMessage + 1, kTestMessage + 1, PM_NOREMOVE));
    EXPECT_EQ(msg.hwnd, nullptr);

    std::vector<WPARAM> order;
    while (peekMessage(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message != WM_QUIT)
    {
        if (msg.hwnd == window.hwnd())
            order.push_back(msg.wparam);
        dispatchMessage(&msg);
    }
    EXPECT_EQ(order, (std::vector<WPARAM>{0, 1, 2, 3, 4}));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wparam, 7u);
    EXPECT_FALSE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE)); // reported once
}

TEST_F(MessageQueueWinTest, PostsFromOtherThreadsWakeTheWait)
{
    RecordingWindow window;
    drainQueue();
    // Nothing queued: a short wait times out.
    EXPECT_EQ(msgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, 0), WAIT_TIMEOUT);

    const DWORD thread_id = getCurrentThreadId();
    // The pauses let the waits below begin before each post: a post that wakes a wait already
    // under way is the case tested.
    std::thread poster([&]() {
        std::this_thread::sleep_for(milliseconds(20));
        postMessage(window.hwnd(), kTestMessage, 1, 0);
        std::this_thread::sleep_for(milliseconds(20));
        postThreadMessage(thread_id, kTestMessage, 2, 0);
    });
    EXPECT_EQ(msgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
    EXPECT_NE(getQueueStatus(QS_POSTMESSAGE) >> 16, 0u);
    EXPECT_EQ(drainQueue(), (std::vector<UINT>{kTestMessage}));
    // Already queued input satisfies MWMO_INPUTAVAILABLE at once; new input wakes plain waits.
    EXPECT_EQ(msgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
    EXPECT_EQ(msgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
              WAIT_OBJECT_0);
    poster.join();
    EXPECT_EQ(drainQueue(), (std::vector<UINT>{kTestMessage}));

    // Waiting on extra handles is not supported.
    EXPECT_EQ(msgWaitForMultipleObjectsEx(1, nullptr, 0, QS_ALLINPUT, 0), WAIT_FAILED);
    // A thread without a queue cannot be posted to.
    std::thread([]() {}).join();
    EXPECT_FALSE(postThreadMessage(0x7FFFFFFF, kTestMessage, 0, 0));
    EXPECT_EQ(lastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(MessageQueueWinTest, SendMessageFromAnotherThreadIsDeliveredByPeek)
{
    RecordingWindow window;
    std::future<LRESULT> answer = std::async(
        std::launch::async, [&]() { return sendMessage(window.hwnd(), kTestMessage, 50, 0); });

    // The sent message wakes the wait and shows as QS_SENDMESSAGE; a peek that finds no
    // posted message still delivers it.
    while ((getQueueStatus(QS_SENDMESSAGE) >> 16) == 0)
        msgWaitForMultipleObjectsEx(0, nullptr, 1000, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    EXPECT_FALSE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(answer.get(), 100);

    // A window that is gone answers 0 at once.
    HWND foreign = nullptr;
    std::thread([&]() {
        MessageWindow other;
        other.create([](UINT, WPARAM, LPARAM, LRESULT&) { return false; });
        foreign = other.hwnd();
    }).join();
    EXPECT_EQ(sendMessage(foreign, kTestMessage, 1, 0), 0);
}

TEST_F(MessageQueueWinTest, WindowTimers)
{
    RecordingWindow window;
    drainQueue();

    // A period below the minimum is raised to 10 ms.
    Clock::time_point armed = Clock::now();
    ASSERT_EQ(setTimer(window.hwnd(), 5, 1), 5u);
    MSG msg;
    ASSERT_TRUE(getMessage(&msg, nullptr, 0, 0));
    EXPECT_GE(Clock::now() - armed, milliseconds(10));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, window.hwnd());
    EXPECT_EQ(msg.wparam, 5u);

    // It repeats until killed; re-arming the same id replaces it.
    ASSERT_TRUE(getMessage(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, WM_TIMER);
    ASSERT_EQ(setTimer(window.hwnd(), 5, 60000), 5u);
    EXPECT_EQ(msgWaitForMultipleObjectsEx(0, nullptr, 30, QS_ALLINPUT, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(killTimer(window.hwnd(), 5));
    EXPECT_FALSE(killTimer(window.hwnd(), 5));

    // Posted messages come before a due timer.
    ASSERT_EQ(setTimer(window.hwnd(), 6, 10), 6u);
    // The timer falls due before the post; the order of the two is the case tested.
    std::this_thread::sleep_for(milliseconds(15));
    postMessage(window.hwnd(), kTestMessage, 0, 0);
    ASSERT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, kTestMessage);
    ASSERT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_TRUE(killTimer(window.hwnd(), 6));

    // Timers belong to the window's thread.
    uintptr_t from_other_thread = 1;
    std::thread([&]() { from_other_thread = setTimer(window.hwnd(), 7, 10); }).join();
    EXPECT_EQ(from_other_thread, 0u);
}

TEST_F(MessageQueueWinTest, WatchedDescriptorJoinsTheWait)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int calls = 0;
    ASSERT_TRUE(addQueueWatch(fds[0], [&]() {
        char byte;
        ASSERT_EQ(read(fds[0], &byte, 1), 1);
        ++calls;
    }));

    EXPECT_EQ(msgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, 0), WAIT_TIMEOUT);
    // The pause lets the wait below begin first: a descriptor that wakes it is the case tested.
    std::thread writer([&]() {
        std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(write(fds[1], "x", 1), 1);
    });
    EXPECT_EQ(msgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
    writer.join();

    // Reported like a sent message and delivered by the next peek.
    EXPECT_NE(getQueueStatus(QS_SENDMESSAGE) >> 16, 0u);
    MSG msg;
    EXPECT_FALSE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(getQueueStatus(QS_ALLINPUT), 0u);

    EXPECT_TRUE(removeQueueWatch(fds[0]));
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_EQ(msgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, 0), WAIT_TIMEOUT);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(MessageQueueWinTest, FullQueueRefusesPosts)
{
    RecordingWindow window;
    drainQueue();
    size_t posted = 0;
    while (postMessage(window.hwnd(), kTestMessage, 0, 0))
        ++posted;
    EXPECT_EQ(posted, kMaxPostedMessages);
    EXPECT_EQ(lastError(), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(drainQueue().size(), kMaxPostedMessages);
    EXPECT_TRUE(postMessage(window.hwnd(), kTestMessage, 0, 0));
    drainQueue();
}

// A failure the layer finds itself leaves one errno value both in errno, which PLOG prints, and
// in the thread's last error.
TEST_F(MessageQueueWinTest, FailuresSetErrnoAndLastErrorAlike)
{
    HWND stale;
    {
        RecordingWindow window;
        stale = window.hwnd();
    }
    RecordingWindow window;

    struct Case
    {
        const char* name;
        std::function<bool()> call; // true when the call failed
        uint32_t error;
    };
    const Case cases[] = {
        {"post to a destroyed window", [&] { return !postMessage(stale, kTestMessage, 0, 0); },
         EBADF},
        {"post to a thread without a queue",
         [] { return !postThreadMessage(0x7FFFFFFF, kTestMessage, 0, 0); }, ESRCH},
        {"kill a timer that is not armed", [&] { return !killTimer(window.hwnd(), 77); }, EINVAL},
        {"window of an unknown class",
         [] {
             return createWindowEx(0, L"NoSuchClass", L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                   nullptr) == nullptr;
         },
         ENOENT},
        {"register a class twice",
         [] {
             WindowClass window_class;
             window_class.window_proc = &defWindowProc;
             window_class.class_name = L"Velmora_MessageWindowClass";
             return !registerClassEx(window_class);
         },
         EEXIST},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        errno = 0;
        setLastError(0);
        ASSERT_TRUE(c.call());
        EXPECT_EQ(lastError(), c.error);
        EXPECT_EQ(lastSystemErrorCode(), c.error);
        EXPECT_EQ(systemErrorText(lastSystemErrorCode()), systemErrorText(lastError()));
    }
    // errno values, so the text is the system's own.
    EXPECT_EQ(systemErrorText(ERROR_INVALID_WINDOW_HANDLE), "Bad file descriptor (0x9)");
}

} // namespace

} // namespace base::win
