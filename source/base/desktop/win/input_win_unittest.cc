#include "base/desktop/win/input_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/system_error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace win;

// A desktop that is not an X server, recording the calls its input facility gets.
class RecordingBackend final : public DesktopBackend
{
public:
    struct Log
    {
        std::vector<std::string> calls;
        bool caps_lock = false;
        DesktopKind kind = DesktopKind::WAYLAND;
        bool blocks = false;
        bool watches = false;
        bool shows_in_use = false;
        // What the input answers when asked to keep the display awake.
        bool takes_awake = true;
        // The listener of the watch last made, while it exists.
        LocalInputWatch::Listener* watch_listener = nullptr;
    };

    class Watch final : public LocalInputWatch
    {
    public:
        Watch(Log* log, Listener* listener) : log_(log) { log_->watch_listener = listener; }
        ~Watch() final { log_->watch_listener = nullptr; }

    private:
        Log* log_;
    };

    class Blocker final : public LocalInputBlocker
    {
    public:
        explicit Blocker(Log* log) : log_(log) {}
        ~Blocker() final { log_->calls.emplace_back("blocker gone"); }
        bool setBlocked(bool blocked) final
        {
            log_->calls.emplace_back(blocked ? "block" : "unblock");
            return true;
        }

    private:
        Log* log_;
    };

    class Input final : public InputInjection
    {
    public:
        explicit Input(Log* log) : log_(log) {}
        bool movePointer(const Point& position) final
        {
            return add("move " + std::to_string(position.x()) + "," + std::to_string(position.y()));
        }
        bool pressButton(Button button, bool down) final
        {
            return add("button " + std::to_string(static_cast<int>(button)) +
                       (down ? " down" : " up"));
        }
        bool scroll(int32_t vertical_steps, int32_t horizontal_steps) final
        {
            return add("scroll " + std::to_string(vertical_steps) + "," +
                       std::to_string(horizontal_steps));
        }
        bool pressKey(uint32_t evdev_code, bool down) final
        {
            return add("key " + std::to_string(evdev_code) + (down ? " down" : " up"));
        }
        std::optional<LockKeys> lockKeys() final { return LockKeys{log_->caps_lock, false}; }
        bool keepDisplayAwake() final { return add("awake") && log_->takes_awake; }
        bool flush() final { return add("flush"); }

    private:
        bool add(std::string call)
        {
            log_->calls.push_back(std::move(call));
            return true;
        }
        Log* log_;
    };

    class Layout final : public MonitorLayout
    {
    public:
        std::optional<std::vector<DesktopMonitor>> monitors() final
        {
            return std::vector<DesktopMonitor>(2);
        }
        Rect desktopRect() final { return Rect::makeXYWH(0, 0, 1281, 721); }
    };

    explicit RecordingBackend(Log* log) : log_(log) {}

    DesktopKind kind() const final { return log_->kind; }
    std::unique_ptr<InputInjection> createInputInjection() final
    {
        return std::make_unique<Input>(log_);
    }
    std::unique_ptr<LocalInputBlocker> createLocalInputBlocker() final
    {
        return log_->blocks ? std::make_unique<Blocker>(log_) : nullptr;
    }
    std::unique_ptr<MonitorLayout> createMonitorLayout() final
    {
        return std::make_unique<Layout>();
    }
    std::unique_ptr<LocalInputWatch> createLocalInputWatch(
        LocalInputWatch::Listener* listener, std::shared_ptr<TaskRunner> /* task_runner */) final
    {
        return log_->watches ? std::make_unique<Watch>(log_, listener) : nullptr;
    }
    bool supports(DesktopFacility facility) const final
    {
        return facility == DesktopFacility::INPUT_INJECTION ||
               facility == DesktopFacility::MONITORS ||
               (log_->blocks && facility == DesktopFacility::LOCAL_INPUT_BLOCKING) ||
               (log_->watches && facility == DesktopFacility::LOCAL_INPUT_WATCH);
    }
    bool showsFacilitiesInUse() const final { return log_->shows_in_use; }

private:
    Log* log_;
};

class InputWinOnABackendTest : public testing::Test
{
protected:
    void SetUp() override
    {
        DesktopBackend::setForProcess(std::make_shared<RecordingBackend>(&log_));
    }
    void TearDown() override { DesktopBackend::setForProcess(nullptr); }

    RecordingBackend::Log log_;
};

// On a desktop that is not X, the Windows input calls reach the session's backend in order, in
// its terms: desktop pixels, buttons, wheel clicks, input key codes.
TEST_F(InputWinOnABackendTest, InputGoesToTheSessionsBackend)
{
    std::vector<INPUT> inputs(4);
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dx = 65535;
    inputs[0].mi.dy = 32768;
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK |
                           MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_RIGHTUP;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_WHEEL;
    inputs[1].mi.mouseData = static_cast<uint32_t>(-2 * WHEEL_DELTA);
    inputs[2].type = INPUT_MOUSE;
    inputs[2].mi.dwFlags = MOUSEEVENTF_XDOWN;
    inputs[2].mi.mouseData = XBUTTON2;
    // A on the PC keyboard: scan code 0x1E, input code KEY_A (30).
    inputs[3].type = INPUT_KEYBOARD;
    inputs[3].ki.wScan = 0x1E;
    inputs[3].ki.dwFlags = KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP;
    EXPECT_EQ(sendInput(4, inputs.data(), sizeof(INPUT)), 4u);
    EXPECT_EQ(log_.calls,
              (std::vector<std::string>{"move 1280,361", "button 0 down", "button 2 up",
                                        "scroll 2,0", "button 4 down", "key 30 up", "flush"}));

    // Relative moves and Unicode text have no counterpart: refused, and the rest not sent.
    log_.calls.clear();
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE;
    inputs[1] = inputs[3];
    inputs[1].ki.dwFlags = KEYEVENTF_UNICODE;
    EXPECT_EQ(sendInput(1, &inputs[3], sizeof(INPUT)), 1u);
    EXPECT_EQ(sendInput(2, inputs.data(), sizeof(INPUT)), 0u);
    EXPECT_EQ(sendInput(2, &inputs[1], sizeof(INPUT)), 0u);
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"key 30 up", "flush", "flush", "flush"}));

    log_.caps_lock = true;
    EXPECT_EQ(getKeyState(static_cast<int>(VK_CAPITAL)), 1);
    EXPECT_EQ(getKeyState(static_cast<int>(VK_NUMLOCK)), 0);

    // The virtual screen that the injector scales positions over is the backend's.
    EXPECT_EQ(getSystemMetrics(SM_CXVIRTUALSCREEN), 1281);
    EXPECT_EQ(getSystemMetrics(SM_CYVIRTUALSCREEN), 721);
    EXPECT_EQ(getSystemMetrics(SM_CMONITORS), 2);
    EXPECT_EQ(getSystemMetrics(SM_SWAPBUTTON), 0);

    // No way to block local input there: releasing is fine, blocking fails.
    EXPECT_TRUE(blockInput(false));
    EXPECT_FALSE(blockInput(true));
    EXPECT_EQ(lastError(), ENOSYS);
}

// Blocking is the backend's on every desktop, X's too; one blocker for the process, whichever
// thread asks, until the backend changes.
TEST_F(InputWinOnABackendTest, BlockingGoesToTheBackendOnEveryDesktop)
{
    log_.kind = DesktopKind::X11;
    log_.blocks = true;
    EXPECT_TRUE(blockInput(true));
    std::thread([] { EXPECT_TRUE(blockInput(false)); }).join();
    EXPECT_TRUE(blockInput(true));
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"block", "unblock", "block"}));

    log_.calls.clear();
    DesktopBackend::setForProcess(std::make_shared<RecordingBackend>(&log_));
    EXPECT_TRUE(blockInput(false));
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"blocker gone"}));
}

// The low-level mouse hook is the backend's local input watch, on X too: each local input comes
// as a move to where the pointer is, with no extra information.
TEST_F(InputWinOnABackendTest, MouseHookIsTheBackendsLocalInputWatch)
{
    static std::vector<std::pair<WPARAM, MSLLHOOKSTRUCT>> s_events;
    s_events.clear();
    const HOOKPROC proc = [](int code, WPARAM wparam, LPARAM lparam) -> LRESULT {
        if (code != HC_ACTION)
            return callNextHookEx(nullptr, code, wparam, lparam);
        // The hook's event comes as the integer its procedure takes.
        const auto* info =
            reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam); // NOLINT(performance-no-int-to-ptr)
        s_events.emplace_back(wparam, *info);
        return callNextHookEx(nullptr, code, wparam, lparam);
    };

    EXPECT_FALSE(setWindowsHookExW(WH_MOUSE_LL, proc, nullptr, 0));
    EXPECT_EQ(lastError(), ENOSYS);

    log_.kind = DesktopKind::X11;
    log_.watches = true;
    HHOOK hook = setWindowsHookExW(WH_MOUSE_LL, proc, nullptr, 0);
    ASSERT_TRUE(hook);
    ASSERT_TRUE(log_.watch_listener);
    log_.watch_listener->onLocalPointerInput(Point(5, 6));
    ASSERT_EQ(s_events.size(), 1u);
    EXPECT_EQ(s_events[0].first, WM_MOUSEMOVE);
    EXPECT_EQ(s_events[0].second.pt, Point(5, 6));
    EXPECT_EQ(s_events[0].second.dwExtraInfo, 0u);

    EXPECT_TRUE(unhookWindowsHookEx(hook));
    EXPECT_FALSE(log_.watch_listener);
}

// SetThreadExecutionState keeps the desktop awake through the thread's input: the display's
// wake-up at once, the system's (asked at every injected event) once a second. A desktop that
// shows its facilities in use is left to the viewers' input.
TEST_F(InputWinOnABackendTest, ExecutionStateGoesThroughTheThreadsInput)
{
    // A thread of its own: the state and the input are the thread's.
    std::thread([this] {
        log_.shows_in_use = true;
        EXPECT_EQ(setThreadExecutionState(ES_SYSTEM_REQUIRED), 0u);
        EXPECT_EQ(lastError(), ENOSYS);
        INPUT key;
        key.type = INPUT_KEYBOARD;
        key.ki.wScan = 0x1E;
        key.ki.dwFlags = KEYEVENTF_SCANCODE;
        ASSERT_EQ(sendInput(1, &key, sizeof(INPUT)), 1u);
        EXPECT_EQ(setThreadExecutionState(ES_DISPLAY_REQUIRED), 0u);
        EXPECT_EQ(log_.calls, (std::vector<std::string>{"key 30 down", "flush"}));

        log_.shows_in_use = false;
        log_.calls.clear();
        EXPECT_EQ(setThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS);
        EXPECT_EQ(setThreadExecutionState(ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        EXPECT_EQ(setThreadExecutionState(ES_DISPLAY_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        EXPECT_EQ(log_.calls, (std::vector<std::string>{"awake", "awake"}));

        // Refused by a desktop whose input still works: the input stays.
        log_.calls.clear();
        log_.takes_awake = false;
        EXPECT_EQ(setThreadExecutionState(ES_DISPLAY_REQUIRED), 0u);
        EXPECT_EQ(lastError(), EIO);
        EXPECT_EQ(log_.calls, (std::vector<std::string>{"awake", "flush"}));
        releaseThreadInput();
    }).join();
}

} // namespace
} // namespace base
