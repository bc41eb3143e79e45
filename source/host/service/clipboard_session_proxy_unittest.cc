/*
 * Checks which calls the proxy lets through in each state, by making the same three calls before
 * attaching, while attached, while paused and after detaching. One log collects them in order, so
 * a single comparison covers all four rounds.
 */
#include "host/service/clipboard_session_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

class ClipboardCallLog final : public ClipboardSession
{
public:
    void start() final { calls.push_back("start"); }
    void stop() final { calls.push_back("stop"); }
    void control(proto::internal::DesktopControl::Action) final { calls.push_back("control"); }
    void injectTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent&) final
    {
        calls.push_back("text");
    }
    void injectClipboardEvent(const proto::ClipboardEvent&) final { calls.push_back("event"); }

    std::vector<std::string> calls;
};

void callEverything(ClipboardSessionProxy* proxy)
{
    proxy->control(proto::internal::DesktopControl::DISABLE);
    proxy->injectTextOnlyClipboardEvent(proto::TextOnlyClipboardEvent());
    proxy->injectClipboardEvent(proto::ClipboardEvent());
}

TEST(ClipboardSessionProxyTest, PauseDropsContentsButNotControl)
{
    ClipboardCallLog session;
    ClipboardSessionProxy proxy;
    callEverything(&proxy);

    proxy.attachAndStart(&session);
    callEverything(&proxy);
    proxy.setPaused(true);
    callEverything(&proxy);
    proxy.detach();
    callEverything(&proxy);

    // The rounds add nothing, then "start" and three calls, then "control" alone, then nothing.
    // The absence of "stop" shows that detach() leaves the session running.
    EXPECT_EQ(session.calls,
              (std::vector<std::string>{"start", "control", "text", "event", "control"}));
}

} // namespace
} // namespace host
