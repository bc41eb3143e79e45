#include "host/desktop_agent/win/input_injector_win.h"

#include "base/desktop/test/x11_screen.h"
#include "base/desktop/win/input_win.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/wait_until.h"
#include "base/threading/thread.h"
#include "base/win/power_backend_win.h"
#include "base/win/registry.h"
#include "host/shared/test/input_test_window.h"
#include "host/desktop_agent/win/sas_library_win.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <future>
#include <mutex>
#include <thread>

namespace host {
namespace {

using Event = test::InputTestWindow::Event;

constexpr uint32_t kPressed = proto::KeyEvent::PRESSED;

proto::KeyEvent keyEvent(uint32_t usage, uint32_t flags)
{
    proto::KeyEvent event;
    event.set_usb_keycode(usage);
    event.set_flags(flags);
    return event;
}

proto::MouseEvent mouseEvent(int32_t x, int32_t y, uint32_t mask = 0)
{
    proto::MouseEvent event;
    event.set_x(x);
    event.set_y(y);
    event.set_mask(mask);
    return event;
}

proto::HotkeyEvent hotkeyEvent(std::initializer_list<uint32_t> keys)
{
    proto::HotkeyEvent event;
    for (uint32_t key : keys)
        event.add_keys(key);
    return event;
}

class InputInjectorWinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = base::test::X11Screen::start();
        ASSERT_TRUE(screen_);
        window_ = test::InputTestWindow::create();
        ASSERT_TRUE(window_);

        thread_.start(base::MessageLoop::TYPE_ASIO);
        injector_ = std::make_unique<InputInjectorWin>(thread_.taskRunner());

        win::setSasSink([this](bool as_user) {
            uint32_t value = 0xFFFFFFFF;
            base::win::RegistryKey key;
            if (key.open(base::win::HKEY_LOCAL_MACHINE,
                         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                         base::win::KEY_READ) == 0)
            {
                key.readValueDW(L"SoftwareSASGeneration", &value);
            }
            std::scoped_lock lock(sas_lock_);
            sas_calls_.push_back({as_user, value});
        });
    }

    void TearDown() override
    {
        injector_.reset();
        thread_.stop();
        win::setSasSink(nullptr);
    }

    // Waits until everything posted so far has run on the injection thread.
    void flush()
    {
        std::promise<void> done;
        thread_.taskRunner()->postTask([&done]() { done.set_value(); });
        done.get_future().wait();
    }

    std::pair<int, int> waitForPointer(std::pair<int, int> expected)
    {
        flush();
        // The callers compare the position, so a wait in vain shows there as the one last seen.
        std::pair<int, int> position;
        static_cast<void>(base::test::waitUntil(
            [&]() {
                position = window_->pointer();
                return position == expected;
            },
            std::chrono::seconds(5)));
        return position;
    }

    // Key events of the window until none comes for a short while.
    std::vector<std::pair<int, unsigned long>> keyEvents()
    {
        flush();
        std::vector<std::pair<int, unsigned long>> events;
        while (std::optional<Event> event = window_->next(std::chrono::milliseconds(200)))
            events.emplace_back(event->type, event->keysym);
        return events;
    }

    std::vector<std::pair<int, unsigned int>> buttonEvents()
    {
        flush();
        std::vector<std::pair<int, unsigned int>> events;
        while (std::optional<Event> event = window_->next(std::chrono::milliseconds(200)))
            events.emplace_back(event->type, event->button);
        return events;
    }

    size_t sasCalls()
    {
        std::scoped_lock lock(sas_lock_);
        return sas_calls_.size();
    }

    base::test::ScratchDir scratch_;
    base::test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    std::unique_ptr<base::test::X11Screen> screen_;
    std::unique_ptr<test::InputTestWindow> window_;
    base::Thread thread_;
    std::unique_ptr<InputInjectorWin> injector_;

    std::mutex sas_lock_;
    struct SasCall
    {
        bool as_user;
        uint32_t policy_value;
    };
    std::vector<SasCall> sas_calls_;
};

TEST_F(InputInjectorWinTest, KeysTypeTheirKeysymsInALocalWindow)
{
    struct Case
    {
        uint32_t usage;
        unsigned long keysym;
    };
    const Case cases[] = {
        {0x070004, XK_a},           {0x07001E, XK_1},         {0x070028, XK_Return},
        {0x070031, XK_backslash},   {0x070032, XK_backslash}, {0x07003A, XK_F1},
        {0x070045, XK_F12},         {0x070046, XK_Print},     {0x070048, XK_Pause},
        {0x07004C, XK_Delete},      {0x07004F, XK_Right},
        {0x070054, XK_KP_Divide},   {0x070058, XK_KP_Enter},  {0x070064, XK_less},
        {0x0700E0, XK_Control_L},   {0x0700E4, XK_Control_R}, {0x0700E6, XK_Alt_R},
        {0x0700E7, XK_Super_R},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.usage);
        // Num Lock is toggled by its own case; keep the event's flag equal to the local state
        // so that no Num Lock tap comes before the key.
        const uint32_t num_lock =
            base::win::getKeyState(base::win::VK_NUMLOCK) ? proto::KeyEvent::NUMLOCK : 0;
        injector_->injectKeyEvent(keyEvent(c.usage, kPressed | num_lock));
        injector_->injectKeyEvent(keyEvent(c.usage, num_lock));
        const std::vector<std::pair<int, unsigned long>> expected = {{KeyPress, c.keysym},
                                                                     {KeyRelease, c.keysym}};
        EXPECT_EQ(keyEvents(), expected);
    }
}

TEST_F(InputInjectorWinTest, LockKeysFollowTheViewerBeforeEachKey)
{
    // Caps Lock on here, off at the viewer: it is tapped before the key, and only once.
    XkbLockModifiers(window_->display(), XkbUseCoreKbd, LockMask, LockMask);
    XSync(window_->display(), False);

    injector_->injectKeyEvent(keyEvent(0x070004, kPressed));
    injector_->injectKeyEvent(keyEvent(0x070004, 0));
    const std::vector<std::pair<int, unsigned long>> expected = {
        {KeyPress, XK_Caps_Lock}, {KeyRelease, XK_Caps_Lock}, {KeyPress, XK_a}, {KeyRelease, XK_a}};
    EXPECT_EQ(keyEvents(), expected);

    // The viewer's Num Lock is on: tapped here too.
    injector_->injectKeyEvent(keyEvent(0x070004, kPressed | proto::KeyEvent::NUMLOCK));
    const std::vector<std::pair<int, unsigned long>> with_num_lock = {
        {KeyPress, XK_Num_Lock}, {KeyRelease, XK_Num_Lock}, {KeyPress, XK_a}};
    EXPECT_EQ(keyEvents(), with_num_lock);
}

TEST_F(InputInjectorWinTest, ReleasesWithoutPressAndUnknownKeysInjectNothing)
{
    base::test::LogCapture log;
    injector_->injectKeyEvent(keyEvent(0x070004, 0));
    // A consumer key without scan code: logged, yet held until released.
    injector_->injectKeyEvent(keyEvent(0x0C00E5, kPressed));
    EXPECT_TRUE(keyEvents().empty());
    EXPECT_TRUE(log.contains("No pressed key in the list"));
    EXPECT_TRUE(log.contains("Invalid key code: 786661"));

    // Releasing everything names it again.
    injector_->releaseAll();
    flush();
    const std::string text = log.text();
    size_t count = 0;
    for (size_t pos = text.find("Invalid key code: 786661"); pos != std::string::npos;
         pos = text.find("Invalid key code: 786661", pos + 1))
    {
        ++count;
    }
    EXPECT_EQ(count, 2u) << text;
}

TEST_F(InputInjectorWinTest, ControlAltDeleteRaisesTheSecureAttentionSequence)
{
    base::test::LogCapture log;
    // Right Ctrl and left Alt held, then Delete.
    injector_->injectKeyEvent(keyEvent(0x0700E4, kPressed));
    injector_->injectKeyEvent(keyEvent(0x0700E2, kPressed));
    injector_->injectKeyEvent(keyEvent(0x07004C, kPressed));
    std::vector<std::pair<int, unsigned long>> expected = {{KeyPress, XK_Control_R},
                                                           {KeyPress, XK_Alt_L}};
    EXPECT_EQ(keyEvents(), expected);
    ASSERT_EQ(sasCalls(), 1u);
    EXPECT_FALSE(sas_calls_[0].as_user);
    // The policy admitted the call while it ran, and was put back (written as 0) afterwards.
    EXPECT_EQ(sas_calls_[0].policy_value, 2u);
    EXPECT_TRUE(log.contains("CTRL+ALT+DEL detected"));

    // The Delete release that follows is injected (it was held in the list); X drops the release
    // of a key that never went down, so the window sees only Ctrl and Alt come up.
    injector_->injectKeyEvent(keyEvent(0x07004C, 0));
    injector_->injectKeyEvent(keyEvent(0x0700E4, 0));
    injector_->injectKeyEvent(keyEvent(0x0700E2, 0));
    expected = {{KeyRelease, XK_Control_R}, {KeyRelease, XK_Alt_L}};
    EXPECT_EQ(keyEvents(), expected);
    EXPECT_FALSE(log.contains("No pressed key in the list"));

    // The exact hotkey does the same.
    injector_->injectHotkeyEvent(hotkeyEvent({0x0700E0, 0x0700E2, 0x07004C}));
    flush();
    EXPECT_EQ(sasCalls(), 2u);
}

TEST_F(InputInjectorWinTest, Hotkeys)
{
    // Other keys go down in order and up in reverse.
    injector_->injectHotkeyEvent(hotkeyEvent({0x07000F, 0x0700E7}));
    std::vector<std::pair<int, unsigned long>> expected = {
        {KeyPress, XK_l}, {KeyPress, XK_Super_R}, {KeyRelease, XK_Super_R}, {KeyRelease, XK_l}};
    EXPECT_EQ(keyEvents(), expected);

    // Win+Pause by virtual keys.
    injector_->injectHotkeyEvent(hotkeyEvent({0x0700E7, 0x070048}));
    expected = {{KeyPress, XK_Super_L},
                {KeyPress, XK_Pause},
                {KeyRelease, XK_Pause},
                {KeyRelease, XK_Super_L}};
    EXPECT_EQ(keyEvents(), expected);

    // A key without scan code spoils the whole hotkey.
    injector_->injectHotkeyEvent(hotkeyEvent({0x0700E0, 0x0C00E5}));
    EXPECT_TRUE(keyEvents().empty());

    // Right GUI then L locks the workstation and types nothing.
    injector_->injectHotkeyEvent(hotkeyEvent({0x0700E7, 0x07000F}));
    EXPECT_TRUE(keyEvents().empty());
    const std::vector<std::string> orders = base::win::recordedPowerOrders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_NE(orders[0].find("lock"), std::string::npos) << orders[0];
}

TEST_F(InputInjectorWinTest, MouseMovesAreClampedToTheScreen)
{
    injector_->injectMouseEvent(mouseEvent(100, 50));
    EXPECT_EQ(waitForPointer({100, 50}), std::make_pair(100, 50));

    injector_->setScreenOffset(base::Point(10, 20));
    injector_->injectMouseEvent(mouseEvent(100, 50));
    EXPECT_EQ(waitForPointer({110, 70}), std::make_pair(110, 70));

    // Far outside, in both directions, and at the limits of the type.
    injector_->setScreenOffset(base::Point(0, 0));
    injector_->injectMouseEvent(mouseEvent(5000, -30));
    EXPECT_EQ(waitForPointer({1919, 0}), std::make_pair(1919, 0));
    injector_->injectMouseEvent(mouseEvent(INT32_MIN, INT32_MAX));
    EXPECT_EQ(waitForPointer({0, 1079}), std::make_pair(0, 1079));

    // Every pixel of a row comes back to itself through the 0..65535 scale.
    for (int x = 1900; x < 1920; ++x)
    {
        injector_->injectMouseEvent(mouseEvent(x, 7));
        EXPECT_EQ(waitForPointer({x, 7}), std::make_pair(x, 7));
    }
}

TEST_F(InputInjectorWinTest, ButtonsAndWheelReachTheWindow)
{
    using proto::MouseEvent;
    injector_->injectMouseEvent(mouseEvent(200, 100));
    injector_->injectMouseEvent(mouseEvent(200, 100, MouseEvent::LEFT_BUTTON));
    injector_->injectMouseEvent(mouseEvent(200, 100));
    injector_->injectMouseEvent(mouseEvent(200, 100, MouseEvent::MIDDLE_BUTTON));
    injector_->injectMouseEvent(mouseEvent(200, 100, MouseEvent::RIGHT_BUTTON));
    injector_->injectMouseEvent(mouseEvent(200, 100, MouseEvent::BACK_BUTTON));
    injector_->injectMouseEvent(mouseEvent(200, 100, MouseEvent::FORWARD_BUTTON));
    injector_->injectMouseEvent(mouseEvent(200, 100));
    // Every event with a wheel bit scrolls a notch, also when the one before had it.
    injector_->injectMouseEvent(mouseEvent(200, 100, MouseEvent::WHEEL_UP));
    injector_->injectMouseEvent(mouseEvent(200, 100, MouseEvent::WHEEL_UP));
    injector_->injectMouseEvent(mouseEvent(200, 100, MouseEvent::WHEEL_DOWN));

    // Within one event the right button goes before the middle one; back comes up before
    // forward goes down.
    const std::vector<std::pair<int, unsigned int>> expected = {
        {ButtonPress, 1},   {ButtonRelease, 1}, {ButtonPress, 2},   {ButtonPress, 3},
        {ButtonRelease, 2}, {ButtonRelease, 3}, {ButtonPress, 8},   {ButtonRelease, 8},
        {ButtonPress, 9},   {ButtonRelease, 9}, {ButtonPress, 4},   {ButtonRelease, 4},
        {ButtonPress, 4},   {ButtonRelease, 4}, {ButtonPress, 5},   {ButtonRelease, 5},
    };
    EXPECT_EQ(buttonEvents(), expected);
}

TEST_F(InputInjectorWinTest, SwappedButtonsStayTheViewersLeftButton)
{
    // The local user swapped the buttons; the viewer's left button is still the one that
    // applications see as the first.
    // The server takes a map only of the pointer's whole length.
    unsigned char map[256];
    const int length = XGetPointerMapping(window_->display(), map, sizeof(map));
    ASSERT_GE(length, 3);
    std::swap(map[0], map[2]);
    ASSERT_EQ(XSetPointerMapping(window_->display(), map, length), MappingSuccess);
    unsigned char now[256];
    ASSERT_EQ(XGetPointerMapping(window_->display(), now, sizeof(now)), length);
    ASSERT_EQ(now[0], 3);

    injector_->injectMouseEvent(mouseEvent(50, 50, proto::MouseEvent::LEFT_BUTTON));
    injector_->injectMouseEvent(mouseEvent(50, 50));
    const std::vector<std::pair<int, unsigned int>> expected = {{ButtonPress, 1},
                                                                {ButtonRelease, 1}};
    EXPECT_EQ(buttonEvents(), expected);
}

TEST_F(InputInjectorWinTest, StopReleasesHeldKeysAndButtons)
{
    injector_->injectKeyEvent(keyEvent(0x070004, kPressed));
    injector_->injectKeyEvent(keyEvent(0x0700E1, kPressed));
    injector_->injectMouseEvent(mouseEvent(20, 20, proto::MouseEvent::LEFT_BUTTON));
    flush();
    ASSERT_TRUE(window_->next());
    ASSERT_TRUE(window_->next());
    ASSERT_TRUE(window_->next());

    injector_.reset();
    std::vector<std::pair<int, unsigned long>> events;
    while (std::optional<Event> event = window_->next(std::chrono::milliseconds(500)))
        events.emplace_back(event->type, event->type == ButtonRelease ? event->button : event->keysym);
    // Ascending usage order, then the buttons.
    const std::vector<std::pair<int, unsigned long>> expected = {
        {KeyRelease, XK_a}, {KeyRelease, XK_Shift_L}, {ButtonRelease, 1}};
    EXPECT_EQ(events, expected);
}

TEST_F(InputInjectorWinTest, BlockInputDisablesTheLocalDevicesOnly)
{
    auto enabledDevices = [this]() {
        std::vector<std::string> names;
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(window_->display(), XIAllDevices, &count);
        for (int i = 0; i < count; ++i)
        {
            if (devices[i].enabled)
                names.emplace_back(devices[i].name);
        }
        XIFreeDeviceInfo(devices);
        return names;
    };
    auto contains = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };

    injector_->setBlockInput(true);
    flush();
    std::vector<std::string> names = enabledDevices();
    EXPECT_FALSE(contains(names, "Xvfb mouse"));
    EXPECT_FALSE(contains(names, "Xvfb keyboard"));
    EXPECT_TRUE(contains(names, "Virtual core XTEST pointer"));

    // Injection goes on while the local devices are off.
    injector_->injectMouseEvent(mouseEvent(300, 301));
    EXPECT_EQ(waitForPointer({300, 301}), std::make_pair(300, 301));

    injector_->setBlockInput(false);
    flush();
    names = enabledDevices();
    EXPECT_TRUE(contains(names, "Xvfb mouse"));
    EXPECT_TRUE(contains(names, "Xvfb keyboard"));
}

TEST_F(InputInjectorWinTest, LostDisplayIsReportedNotFatal)
{
    injector_->injectMouseEvent(mouseEvent(10, 10));
    ASSERT_EQ(waitForPointer({10, 10}), std::make_pair(10, 10));
    // The window's own connection would meet the loss in its teardown.
    window_.reset();

    base::test::LogCapture log;
    const std::string display_name = screen_->xvfb()->displayName();
    screen_->xvfb()->kill();
    // Every kind of input after the loss fails and says so; the first one finds the server gone
    // with the connection it had been using.
    injector_->injectMouseEvent(mouseEvent(20, 20, proto::MouseEvent::LEFT_BUTTON));
    injector_->injectMouseEvent(mouseEvent(30, 30, proto::MouseEvent::WHEEL_UP));
    injector_->injectKeyEvent(keyEvent(0x070004, kPressed));
    injector_->injectHotkeyEvent(hotkeyEvent({0x0700E0, 0x070006}));
    flush();
    EXPECT_TRUE(log.contains("Connection to X server " + display_name + " lost"));
    EXPECT_TRUE(log.contains("SendInput failed"));
    EXPECT_TRUE(log.contains("Invalid screen size: Size(0 0)"));
}

TEST(InputInjectorWinNoDisplayTest, ScreenWithoutSizeIsRefused)
{
    base::test::ScopedEnvironmentVariable display("DISPLAY", ":65000");
    base::test::LogCapture log;
    base::Thread thread;
    thread.start(base::MessageLoop::TYPE_ASIO);
    {
        InputInjectorWin injector(thread.taskRunner());
        injector.injectMouseEvent(mouseEvent(10, 10));
    }
    thread.stop();
    EXPECT_TRUE(log.contains("Invalid screen size: Size(0 0)"));
}

TEST(InputInjectorWinTableTest, UsagesToScanCodes)
{
    struct Case
    {
        uint32_t usage;
        uint32_t scan_code;
    };
    const Case cases[] = {
        {0x000000, 0},     {0x010082, 0x15F}, {0x070004, 0x1E},  {0x070031, 0x2B},
        {0x070032, 0x2B},  {0x070074, 0},     {0x070076, 0},     {0x0700E7, 0x15C},
        {0x0C00E5, 0},     {0x0C028C, 0},     {0x0C0221, 0x165}, {0x07FFFF, 0},
        {0xFFFFFFFF, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InputInjectorWin::scanCodeFromUsage(c.usage), c.scan_code) << std::hex << c.usage;
}

} // namespace
} // namespace host
