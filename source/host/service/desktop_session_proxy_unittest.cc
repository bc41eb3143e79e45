/*
 * Checks which calls the proxy lets through to its session, using a fake session that logs the
 * name of each call it gets. One table lists the operations together with whether a pause lets
 * them pass, and both tests run through it: the first with a session attached, paused and not, the
 * second with no session. The expected logs are compared whole, so an extra, missing or misplaced
 * call fails too.
 */
#include "host/service/desktop_session_proxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace host {
namespace {

// Names every call it gets.
class DesktopCallLog final : public DesktopSession
{
public:
    void start() final { calls.push_back("start"); }
    void stop() final { calls.push_back("stop"); }
    void control(proto::internal::DesktopControl::Action) final { calls.push_back("control"); }
    void configure(const Config&) final { calls.push_back("configure"); }
    void selectScreen(const proto::Screen&) final { calls.push_back("selectScreen"); }
    void captureScreen() final { calls.push_back("captureScreen"); }
    const base::Frame* lastFrame() final
    {
        calls.push_back("lastFrame");
        return nullptr;
    }
    void injectKeyEvent(const proto::KeyEvent&) final { calls.push_back("key"); }
    void injectMouseEvent(const proto::MouseEvent&) final { calls.push_back("mouse"); }
    void injectHotkeyEvent(const proto::HotkeyEvent&) final { calls.push_back("hotkey"); }
    void injectDragEvent(const proto::DragEvent&) final { calls.push_back("drag"); }
    void injectInputStateEvent(const proto::InputStateEvent&) final
    {
        calls.push_back("inputState");
    }

    std::vector<std::string> calls;
};

// One forwarded call, wrapped so that the tests can loop over them all.
struct Operation
{
    // Must equal the string DesktopCallLog pushes for the call, because the first test uses it as
    // the expected log entry.
    const char* name;
    std::function<void(DesktopSessionProxy*)> call;
    // Still forwarded while the proxy is paused.
    bool while_paused;
};

// A new forwarding method needs a row here and a log entry in DesktopCallLog, or neither test
// covers it.
const Operation kOperations[] = {
    {"control", [](auto* p) { p->control(proto::internal::DesktopControl::LOCK); }, true},
    {"configure", [](auto* p) { p->configure(DesktopSession::Config()); }, false},
    {"selectScreen", [](auto* p) { p->selectScreen(proto::Screen()); }, false},
    {"captureScreen", [](auto* p) { p->captureScreen(); }, false},
    {"lastFrame", [](auto* p) { p->lastFrame(); }, false},
    {"key", [](auto* p) { p->injectKeyEvent(proto::KeyEvent()); }, false},
    {"mouse", [](auto* p) { p->injectMouseEvent(proto::MouseEvent()); }, false},
    {"hotkey", [](auto* p) { p->injectHotkeyEvent(proto::HotkeyEvent()); }, false},
    {"drag", [](auto* p) { p->injectDragEvent(proto::DragEvent()); }, true},
    {"inputState", [](auto* p) { p->injectInputStateEvent(proto::InputStateEvent()); }, false},
};

TEST(DesktopSessionProxyTest, PauseDropsCaptureConfigurationAndInput)
{
    for (bool paused : {false, true})
    {
        for (const Operation& operation : kOperations)
        {
            SCOPED_TRACE(testing::Message() << operation.name << (paused ? " paused" : ""));
            // Made anew for each operation, so no log or pause carries over, and declared before
            // the proxy so that it outlives it.
            DesktopCallLog session;
            DesktopSessionProxy proxy;
            proxy.attachAndStart(&session);
            proxy.setPaused(paused);
            operation.call(&proxy);

            // Attaching logs "start" before the pause is set. A paused "key" then leaves just
            // {"start"}, a paused "drag" leaves {"start", "drag"}, and an unpaused "key" leaves
            // {"start", "key"}.
            std::vector<std::string> expected = {"start"};
            if (!paused || operation.while_paused)
                expected.push_back(operation.name);
            EXPECT_EQ(session.calls, expected);
        }
    }
}

TEST(DesktopSessionProxyTest, WithoutASessionEverythingIsDropped)
{
    DesktopCallLog session;
    DesktopSessionProxy proxy;
    for (const Operation& operation : kOperations)
        operation.call(&proxy);
    // Stopping with nothing attached must do no harm.
    proxy.stopAndDettach();

    proxy.attachAndStart(&session);
    proxy.stopAndDettach();
    // Even control and drag, which pass during a pause, must not reach a session that was
    // detached.
    for (const Operation& operation : kOperations)
        operation.call(&proxy);
    EXPECT_EQ(session.calls, (std::vector<std::string>{"start", "stop"}));

    proxy.attachAndStart(&session);
    proxy.detach();
    proxy.captureScreen();
    // detach() lets go of the session without stopping it, so the second "start" has no "stop"
    // after it, and captureScreen adds nothing.
    EXPECT_EQ(session.calls, (std::vector<std::string>{"start", "stop", "start"}));
}

} // namespace
} // namespace host
