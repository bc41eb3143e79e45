#include "base/wayland/session_input_injection.h"

#include "base/test/mutter_screen_cast.h"
#include "base/test/wait_until.h"
#include "base/test/wayland_test_client.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

namespace base::wayland {

namespace {

using Button = InputInjection::Button;
using Event = test::WaylandTestClient::Event;

constexpr std::chrono::seconds kInjectionTimeout{30};
// How long the busy application reads nothing after the first click.
constexpr std::chrono::milliseconds kBusyApplication{300};
// Lock's bit in the modifier masks of the compositor's keymap (Shift, Lock, Control, Mod1...).
constexpr unsigned kLockModifier = 0x2;

// One compositor with two monitors side by side for the binary's tests, the client fullscreen on
// the first (the primary), and a remote-desktop session's injection per test.
class SessionInputInjectionTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { compositor_ = startCompositor(); }
    static test::MutterScreenCast* startCompositor()
    {
        test::MutterScreenCast::Options options;
        options.more_monitors = {"800x600"};
        return test::MutterScreenCast::start(options).release();
    }
    static void TearDownTestSuite()
    {
        delete compositor_;
        compositor_ = nullptr;
    }

    void SetUp() override
    {
        if (!compositor_)
            GTEST_SKIP() << "no test compositor (see the log)";
        client_ = test::WaylandTestClient::start(compositor_->waylandDisplay(),
                                                 compositor_->runtimeDir());
        ASSERT_TRUE(client_) << compositor_->log();
        ASSERT_TRUE(client_->waitForDrawn(0, kInjectionTimeout)) << client_->log();
        ASSERT_EQ(client_->width(), compositor_->monitorWidth());
    }

    std::unique_ptr<SessionInputInjection> makeInjection(
        const SessionInputInjection::Options& options = {})
    {
        RemoteDesktopSession::Options session_options;
        session_options.bus_address = compositor_->busAddress();
        RemoteDesktopSession::Error error = RemoteDesktopSession::Error::kNone;
        std::string text;
        auto session = RemoteDesktopSession::start(session_options, &error, &text);
        EXPECT_TRUE(session) << text;
        return SessionInputInjection::create(std::move(session), options);
    }

    // The next input line of the client, passing over the pointer's frame details (smooth axis
    // values that come with the steps, modifiers) that a test does not look at.
    std::optional<Event> nextInput()
    {
        static const std::set<std::string> kKinds = {"pointer-enter", "pointer-leave", "motion",
                                                     "button",        "axis-discrete", "key"};
        return client_->next(kInjectionTimeout, [](const Event& event) {
            // The release of the warm-up key may reach the application; its press never does.
            if (event.kind == "key" && event.words.front() == std::to_string(KEY_UNKNOWN))
                return false;
            return kKinds.contains(event.kind) || event.kind == "error";
        });
    }

    // The next input is |line| (a position as "motion X Y" also matches the pointer's entry at
    // that position; the compositor may follow an entry with a motion to the same place, which
    // is the same input and passed over). Until the test's first pointer input, an entry
    // elsewhere is the warm-up's, where the pointer rests, and passed over too.
    void expectInput(const std::string& line)
    {
        std::optional<Event> event = nextInput();
        ASSERT_TRUE(event) << "waiting for " << line << "\n" << client_->log();
        if (!pointer_expected_ && event->kind == "pointer-enter" && "motion " + event->rest != line)
        {
            // The warm-up's entry may be followed by its motion to the same place: passed over
            // below, as any entry's.
            entered_at_ = "motion " + event->rest;
            event = nextInput();
            ASSERT_TRUE(event) << "waiting for " << line << "\n" << client_->log();
        }
        pointer_expected_ = pointer_expected_ || !line.starts_with("key ");
        if (event->line == entered_at_)
        {
            event = nextInput();
            ASSERT_TRUE(event) << "waiting for " << line << "\n" << client_->log();
        }
        entered_at_.clear();
        std::string seen = event->line;
        if (event->kind == "pointer-enter")
        {
            seen.replace(0, std::string("pointer-enter").size(), "motion");
            entered_at_ = seen;
        }
        EXPECT_EQ(seen, line) << client_->log();
    }

    static test::MutterScreenCast* compositor_;
    std::unique_ptr<test::WaylandTestClient> client_;
    // "motion X Y" of the pointer's entry just expected, empty when the last input was another.
    std::string entered_at_;
    // Whether a pointer input was expected yet.
    bool pointer_expected_ = false;
};

test::MutterScreenCast* SessionInputInjectionTest::compositor_ = nullptr;

TEST_F(SessionInputInjectionTest, MovesClicksWheelAndKeysArriveInOrderWhereSent)
{
    std::unique_ptr<SessionInputInjection> injection = makeInjection();
    ASSERT_TRUE(injection);
    ASSERT_EQ(injection->session()->streams().size(), 2u);

    // The first key of the session comes first: the warm-up made the keyboard.
    ASSERT_TRUE(injection->pressKey(KEY_A, true));
    ASSERT_TRUE(injection->pressKey(KEY_A, false));
    expectInput("key 30 pressed");
    expectInput("key 30 released");

    ASSERT_TRUE(injection->movePointer(Point(100, 50)));
    expectInput("motion 100.00 50.00");
    ASSERT_TRUE(injection->movePointer(Point(1279, 719)));
    expectInput("motion 1279.00 719.00");

    const struct
    {
        Button button;
        int code;
    } buttons[] = {{Button::LEFT, BTN_LEFT},
                   {Button::MIDDLE, BTN_MIDDLE},
                   {Button::RIGHT, BTN_RIGHT},
                   {Button::BACK, BTN_SIDE},
                   {Button::FORWARD, BTN_EXTRA}};
    for (const auto& button : buttons)
    {
        ASSERT_TRUE(injection->pressButton(button.button, true));
        ASSERT_TRUE(injection->pressButton(button.button, false));
        expectInput("button " + std::to_string(button.code) + " pressed");
        expectInput("button " + std::to_string(button.code) + " released");
    }

    // Down and right are positive, as the application sees them.
    ASSERT_TRUE(injection->scroll(1, 0));
    expectInput("axis-discrete 0 1");
    ASSERT_TRUE(injection->scroll(-1, 0));
    expectInput("axis-discrete 0 -1");
    ASSERT_TRUE(injection->scroll(0, 1));
    expectInput("axis-discrete 1 1");

    ASSERT_TRUE(injection->pressKey(KEY_LEFTSHIFT, true));
    ASSERT_TRUE(injection->pressKey(KEY_B, true));
    ASSERT_TRUE(injection->pressKey(KEY_B, false));
    ASSERT_TRUE(injection->pressKey(KEY_LEFTSHIFT, false));
    for (const char* line :
         {"key 42 pressed", "key 48 pressed", "key 48 released", "key 42 released"})
    {
        expectInput(line);
    }
    EXPECT_TRUE(injection->flush());
}

// What the warm-up is for: without it the session's first key reaches no application.
TEST_F(SessionInputInjectionTest, WithoutAWarmUpTheFirstKeyIsLost)
{
    SessionInputInjection::Options options;
    options.warm_up = std::chrono::milliseconds(0);
    std::unique_ptr<SessionInputInjection> injection = makeInjection(options);
    ASSERT_TRUE(injection);
    ASSERT_TRUE(injection->pressKey(KEY_A, true));
    ASSERT_TRUE(injection->pressKey(KEY_A, false));
    ASSERT_TRUE(injection->pressKey(KEY_B, true));
    ASSERT_TRUE(injection->pressKey(KEY_B, false));
    // Some of the keys after it may be lost too, while the application takes the new keyboard;
    // the first never comes.
    const std::optional<Event> first = client_->next(
        std::chrono::seconds(2), [](const Event& event) { return event.line == "key 30 pressed"; });
    EXPECT_FALSE(first) << client_->log();
}

// An application that reads nothing while the session's first click comes, as on a loaded
// machine: the click reaches it all the same, as the warm-up gave it the pointer beforehand.
TEST_F(SessionInputInjectionTest, TheFirstClickReachesAnApplicationBusyWhenItCame)
{
    std::unique_ptr<SessionInputInjection> injection = makeInjection();
    ASSERT_TRUE(injection);
    ASSERT_EQ(::kill(client_->pid(), SIGSTOP), 0);
    const bool sent = injection->movePointer(Point(100, 50)) &&
                      injection->pressButton(Button::LEFT, true) &&
                      injection->pressButton(Button::LEFT, false);
    // Long enough for the compositor to have handed the click on.
    std::this_thread::sleep_for(kBusyApplication);
    ASSERT_EQ(::kill(client_->pid(), SIGCONT), 0);
    ASSERT_TRUE(sent);
    expectInput("motion 100.00 50.00");
    expectInput("button 272 pressed");
    expectInput("button 272 released");
}

TEST_F(SessionInputInjectionTest, APositionGoesToTheMonitorItFallsOnOrTheNearest)
{
    std::unique_ptr<SessionInputInjection> injection = makeInjection();
    ASSERT_TRUE(injection);
    ASSERT_TRUE(injection->movePointer(Point(300, 200)));
    expectInput("motion 300.00 200.00");

    // The second monitor, right of the first: the client's window is left.
    const std::optional<SessionInputInjection::Target> target =
        injection->targetOf(Point(1280 + 10, 20));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->stream->position, Point(1280, 0));
    EXPECT_EQ(target->pixel, Point(10, 20));
    ASSERT_TRUE(injection->movePointer(Point(1280 + 10, 20)));
    expectInput("pointer-leave");

    // Off every monitor: far below both, nearer the first.
    ASSERT_TRUE(injection->movePointer(Point(-50, 30000)));
    expectInput("motion 0.00 719.00");
    // Below the second monitor, which is less tall than the first.
    EXPECT_EQ(injection->targetOf(Point(1500, 650))->pixel, Point(220, 599));
}

TEST_F(SessionInputInjectionTest, LockKeysAreTrackedAsTheyToggle)
{
    std::unique_ptr<SessionInputInjection> injection = makeInjection();
    ASSERT_TRUE(injection);
    ASSERT_TRUE(injection->lockKeys());
    EXPECT_FALSE(injection->lockKeys()->caps_lock);
    EXPECT_FALSE(injection->lockKeys()->num_lock);

    ASSERT_TRUE(injection->pressKey(KEY_CAPSLOCK, true));
    ASSERT_TRUE(injection->pressKey(KEY_CAPSLOCK, false));
    EXPECT_TRUE(injection->lockKeys()->caps_lock);
    // The application sees Lock locked.
    std::optional<Event> modifiers = client_->next(kInjectionTimeout, [](const Event& event) {
        return event.kind == "modifiers" && event.words.size() == 4 &&
               (std::stoul(event.words[2], nullptr, 16) & kLockModifier) != 0;
    });
    EXPECT_TRUE(modifiers) << client_->log();

    ASSERT_TRUE(injection->pressKey(KEY_NUMLOCK, true));
    ASSERT_TRUE(injection->pressKey(KEY_NUMLOCK, false));
    EXPECT_TRUE(injection->lockKeys()->num_lock);
    ASSERT_TRUE(injection->pressKey(KEY_CAPSLOCK, true));
    ASSERT_TRUE(injection->pressKey(KEY_CAPSLOCK, false));
    EXPECT_FALSE(injection->lockKeys()->caps_lock);
    modifiers = client_->next(kInjectionTimeout, [](const Event& event) {
        return event.kind == "modifiers" && event.words.size() == 4 &&
               (std::stoul(event.words[2], nullptr, 16) & kLockModifier) == 0;
    });
    EXPECT_TRUE(modifiers) << client_->log();
    // Leave the shared compositor as found.
    ASSERT_TRUE(injection->pressKey(KEY_NUMLOCK, true));
    ASSERT_TRUE(injection->pressKey(KEY_NUMLOCK, false));
}

// A compositor that dies mid-session: every call answers false from then on, none hangs.
TEST_F(SessionInputInjectionTest, AKilledCompositorFailsEveryCall)
{
    std::unique_ptr<SessionInputInjection> injection = makeInjection();
    ASSERT_TRUE(injection);
    ASSERT_TRUE(injection->movePointer(Point(10, 10)));
    client_.reset();
    compositor_->killMutter();
    ASSERT_TRUE(test::waitUntil([&] { return !injection->flush(); }, kInjectionTimeout));
    EXPECT_FALSE(injection->movePointer(Point(20, 20)));
    EXPECT_FALSE(injection->pressButton(Button::LEFT, true));
    EXPECT_FALSE(injection->scroll(1, 0));
    EXPECT_FALSE(injection->pressKey(KEY_A, true));
    EXPECT_FALSE(injection->keepDisplayAwake());
    // The tests after this one, in any order, get a compositor of their own.
    delete compositor_;
    compositor_ = startCompositor();
}

} // namespace

} // namespace base::wayland
