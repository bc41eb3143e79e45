/*
 * These tests drive a ClipboardAgentHost against a fake agent process and check its state, the
 * delegate's counters and the process itself. Each test begins with attachAndEnable, which brings
 * the host to ATTACHED and sends ENABLE. Text goes in through proxy_ and comes back through
 * delegate_; waiting is done by running the loop until a condition holds. proxy_ is taken from the
 * host once and stays in use after a session is lost and even after the host is destroyed.
 */
#include "host/service/agent_host.h"

#include "base/message_loop/message_loop.h"
#include "base/test/test_loop.h"
#include "host/service/agent_launcher.h"
#include "host/service/test/agent_test_environment.h"
#include "host/service/test/session_recorders.h"
#include "host/service/test/service_test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace host {
namespace {

using State = SessionAgentManager::State;
using proto::internal::DesktopControl;
using test::AgentTestEnvironment;

constexpr std::chrono::seconds kTimeout{20};

using test::processRuns;

// The service's side of a real fake clipboard agent, started as nobody in a login session.
class ClipboardAgentHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(environment_.isReady());
        setAgentProgramForTesting(
            AgentKind::CLIPBOARD,
            environment_.stage(AgentTestEnvironment::fakeClipboardAgentPath()));
    }
    void TearDown() override { setAgentProgramForTesting(AgentKind::CLIPBOARD, {}); }

    bool runUntil(const std::function<bool()>& done)
    {
        return base::test::runLoopUntil(done, kTimeout);
    }

    void attachAndEnable()
    {
        // Compared as a difference, because a test may attach twice and the delegate's counter
        // keeps growing.
        const int started = delegate_.started;
        host_->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
        ASSERT_TRUE(runUntil([this]() { return host_->state() == State::ATTACHED; }));
        ASSERT_EQ(delegate_.started, started + 1);
        proxy_->control(DesktopControl::ENABLE);
    }

    // Sends |text| to the user's clipboard and waits until the mirror agent reports it back.
    bool roundTrip(const std::string& text)
    {
        proto::TextOnlyClipboardEvent event;
        event.set_mime_type("text/plain; charset=UTF-8");
        event.set_data(text);
        // Earlier reports stay in text_events, so a new one is recognised by the growing size and
        // then read from the back.
        const size_t received = delegate_.text_events.size();
        proxy_->injectTextOnlyClipboardEvent(event);
        return runUntil([&]() { return delegate_.text_events.size() > received; }) &&
               delegate_.text_events.back().SerializeAsString() == event.SerializeAsString();
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    AgentTestEnvironment environment_;
    test::RecordingClipboardDelegate delegate_;
    // Declared after loop_ and delegate_, which it is given, so that it is destroyed before them.
    std::unique_ptr<ClipboardAgentHost> host_ =
        std::make_unique<ClipboardAgentHost>(loop_.taskRunner(), &delegate_);
    base::local_shared_ptr<ClipboardSessionProxy> proxy_ = host_->sessionProxy();
};

TEST_F(ClipboardAgentHostTest, ALostAgentIsReportedAndTheNextAttachStartsANewOne)
{
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    // The explicit length keeps the embedded NUL from cutting the text: 3 bytes for "caf", 2 for
    // the accented letter, 1 NUL and 4 for "tail" make 10.
    EXPECT_TRUE(roundTrip(std::string("caf\xC3\xA9\0tail", 10)));

    // Paused, contents stay where they are.
    proxy_->setPaused(true);
    proto::TextOnlyClipboardEvent event;
    event.set_data("held back");
    proxy_->injectTextOnlyClipboardEvent(event);
    // An event that must not arrive cannot be waited for, so the loop runs for a fixed time; the
    // single recorded event is that of the round trip above.
    base::test::runLoopFor(std::chrono::milliseconds(100));
    EXPECT_EQ(delegate_.text_events.size(), 1u);
    proxy_->setPaused(false);

    const pid_t first = static_cast<pid_t>(host_->agentProcessId());
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(runUntil([this]() { return delegate_.stopped == 1; }));
    EXPECT_EQ(host_->state(), State::DETACHED);
    // The lost session still takes calls; they go nowhere.
    proxy_->injectTextOnlyClipboardEvent(event);

    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    EXPECT_NE(static_cast<pid_t>(host_->agentProcessId()), first);
    EXPECT_TRUE(roundTrip("again"));
}

TEST_F(ClipboardAgentHostTest, ASessionThatEndsWhileDetachingIsForgotten)
{
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    host_->detachSession(FROM_HERE);
    EXPECT_EQ(host_->state(), State::DETACHING);

    // The process id is still available while the host is DETACHING.
    const pid_t agent = static_cast<pid_t>(host_->agentProcessId());
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    ASSERT_TRUE(runUntil([this]() { return delegate_.stopped == 1; }));
    EXPECT_EQ(host_->state(), State::DETACHED);

    // The session is deleted in a later task; the proxy reaches nothing from now on.
    base::test::runLoopFor(std::chrono::milliseconds(20));
    proxy_->control(DesktopControl::DISABLE);
    proto::ClipboardEvent event;
    proxy_->injectClipboardEvent(event);
}

TEST_F(ClipboardAgentHostTest, DestroyingTheHostEndsTheAgent)
{
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    // Copied before the reset, since the host cannot be asked for it afterwards.
    const pid_t agent = static_cast<pid_t>(host_->agentProcessId());
    host_.reset();
    proxy_->injectClipboardEvent(proto::ClipboardEvent());
    EXPECT_TRUE(runUntil([&]() { return !processRuns(agent); }));
}

} // namespace
} // namespace host
