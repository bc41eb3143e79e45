#include "host/service/agent_host.h"

#include "base/message_loop/message_loop.h"
#include "base/test/log_capture.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "host/service/desktop_session_fake.h"
#include "host/service/desktop_session_ipc.h"
#include "host/shared/screen_capturer.h"
#include "host/service/test/agent_test_environment.h"
#include "host/shared/test/fake_desktop_frames.h"
#include "host/service/test/session_recorders.h"
#include "host/service/test/service_test_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace host {
namespace {

using State = SessionAgentManager::State;
using proto::internal::DesktopControl;
using test::AgentTestEnvironment;

constexpr std::chrono::seconds kDesktopAgentTimeout{20};
// The picture of the placeholder that stands in for a lost agent.
constexpr base::Size kPlaceholderSize(800, 600);

using test::processRuns;

// The service's side of a real fake desktop agent, started as nobody in a login session.
class DesktopAgentHostTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(environment_.isReady()); }

    void TearDown() override
    {
        if (!host_)
            return;
        // The agent ends when its pipe closes.
        const pid_t agent = static_cast<pid_t>(host_->agentProcessId());
        host_.reset();
        if (agent > 0)
        {
            EXPECT_TRUE(base::test::runLoopUntil([&]() { return !processRuns(agent); },
                                                 kDesktopAgentTimeout));
        }
    }

    bool runUntil(const std::function<bool()>& done)
    {
        return base::test::runLoopUntil(done, kDesktopAgentTimeout);
    }

    // Attaches the agent and enables it, as the user session does for its first viewer.
    void attachAndEnable()
    {
        host_->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
        ASSERT_TRUE(runUntil([this]() { return host_->state() == State::ATTACHED; }));
        ASSERT_EQ(delegate_.started, 1);
        proxy_->control(DesktopControl::ENABLE);
    }

    // Frames received whose stamp is above |number|.
    size_t framesAfter(uint64_t number) const
    {
        return static_cast<size_t>(std::count_if(delegate_.screens.begin(), delegate_.screens.end(),
                                                 [number](const test::CapturedScreen& screen) {
                                                     return screen.has_frame &&
                                                            screen.frame_number > number;
                                                 }));
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    AgentTestEnvironment environment_;
    test::RecordingDesktopDelegate delegate_;
    std::unique_ptr<DesktopAgentHost> host_ =
        std::make_unique<DesktopAgentHost>(loop_.taskRunner(), &delegate_);
    base::local_shared_ptr<DesktopSessionProxy> proxy_ = host_->sessionProxy();
};

TEST_F(DesktopAgentHostTest, TheAgentsFramesReachTheUserSession)
{
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    EXPECT_EQ(proxy_->channelId(), host_->channelId());

    ASSERT_TRUE(runUntil([this]() { return delegate_.frameCount() >= 5; }));
    ASSERT_EQ(delegate_.screen_lists.size(), 1u);
    EXPECT_EQ(delegate_.screen_lists[0].screen_size(), 2);
    EXPECT_EQ(delegate_.audio_packets.size(), 1u);

    const test::CapturedScreen& first = delegate_.screens[0];
    ASSERT_TRUE(first.has_frame);
    EXPECT_EQ(first.size, base::Size(test::kDefaultFrameWidth, test::kDefaultFrameHeight));
    EXPECT_EQ(first.updated_bounds, base::Rect::makeSize(first.size));
    EXPECT_TRUE(first.has_cursor);
    for (size_t i = 0; i < delegate_.screens.size(); ++i)
    {
        SCOPED_TRACE(i);
        const test::CapturedScreen& screen = delegate_.screens[i];
        ASSERT_TRUE(screen.has_frame);
        EXPECT_EQ(screen.frame_number, i);
        EXPECT_TRUE(screen.pattern_ok) << screen.pattern_error;
    }

    // Reports come back over the same pipe.
    DesktopSession::Config config;
    config.cursor_position = true;
    proxy_->configure(config);
    proto::MouseEvent mouse;
    mouse.set_x(31);
    mouse.set_y(41);
    proxy_->injectMouseEvent(mouse);
    proto::DragEvent drag;
    drag.set_id(9);
    proxy_->injectDragEvent(drag);
    ASSERT_TRUE(runUntil([this]() { return !delegate_.drag_events.empty(); }));
    ASSERT_EQ(delegate_.cursor_positions.size(), 1u);
    EXPECT_EQ(delegate_.cursor_positions[0].y(), 41);
    EXPECT_EQ(delegate_.drag_events[0].id(), 9u);
}

TEST_F(DesktopAgentHostTest, BrokenFramesAreDroppedAndGoodOnesFollow)
{
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    ASSERT_TRUE(runUntil([this]() { return delegate_.frameCount() >= 2; }));

    proto::Screen screen;
    screen.set_id(test::kBrokenFramesScreenId);
    proxy_->selectScreen(screen);

    // Every broken frame but one has nothing to show; the one with absurd dirty rectangles
    // shows only what lies inside the picture.
    auto dropped = [this]() {
        return std::count_if(delegate_.screens.begin(), delegate_.screens.end(),
                             [](const test::CapturedScreen& s) { return !s.has_frame; });
    };
    ASSERT_TRUE(runUntil([&]() { return dropped() == test::kBrokenFrameCount - 1; }));
    const uint64_t last = delegate_.screens.back().frame_number;
    ASSERT_TRUE(runUntil([&]() { return framesAfter(last) >= 3; }));
    EXPECT_EQ(dropped(), test::kBrokenFrameCount - 1);

    const base::Rect picture =
        base::Rect::makeWH(test::kDefaultFrameWidth, test::kDefaultFrameHeight);
    for (const test::CapturedScreen& received : delegate_.screens)
    {
        if (!received.has_frame)
            continue;
        SCOPED_TRACE(received.frame_number);
        EXPECT_TRUE(picture.containsRect(received.updated_bounds));
        EXPECT_TRUE(received.pattern_ok) << received.pattern_error;
    }
}

TEST_F(DesktopAgentHostTest, AKilledAgentLeavesTheBlankPictureAtOneFramePerSecond)
{
    base::test::LogCapture log;
    // As the user session does while viewers are connected.
    delegate_.on_started = [this]() {
        proxy_->control(DesktopControl::ENABLE);
        proxy_->captureScreen();
    };
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    ASSERT_TRUE(runUntil([this]() { return delegate_.frameCount() >= 3; }));

    const pid_t agent = static_cast<pid_t>(host_->agentProcessId());
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    auto blank = [this]() {
        return std::count_if(
            delegate_.screens.begin(), delegate_.screens.end(), [](const test::CapturedScreen& s) {
                return s.capturer_type == static_cast<int32_t>(ScreenCapturer::Type::FAKE) &&
                       s.size == base::Size(800, 600);
            });
    };
    ASSERT_TRUE(runUntil([&]() { return blank() >= 3; }));

    EXPECT_EQ(host_->state(), State::ATTACHED);
    EXPECT_EQ(delegate_.started, 2);
    EXPECT_EQ(delegate_.stopped, 0);
    const auto first_blank =
        std::find_if(delegate_.screens.begin(), delegate_.screens.end(),
                     [](const test::CapturedScreen& s) { return s.size == base::Size(800, 600); });
    // One blank picture per interval: a loaded machine may note one frame late and the next on
    // time, so a gap can fall short of the interval, but a second chain of frames would halve it.
    for (auto it = first_blank + 1; it != delegate_.screens.end(); ++it)
    {
        EXPECT_GE(it->received - (it - 1)->received, DesktopSessionFake::kFrameInterval / 2);
    }

    host_->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
    EXPECT_TRUE(log.contains("Already attached."));
}

// An agent that restarts (detached, then attached again, as the user session does when the
// login session comes back) captures again from its first frame on, answered at the service's
// pace: one chain of captures, nothing asked beyond what the user session asks of a new agent.
TEST_F(DesktopAgentHostTest, ARestartedAgentCapturesAgainAtThePaceOfOneLoop)
{
    // As the user session does while viewers are connected.
    delegate_.on_started = [this]() {
        proxy_->control(DesktopControl::ENABLE);
        proxy_->captureScreen();
    };
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    ASSERT_TRUE(runUntil([this]() { return delegate_.frameCount() >= 3; }));

    const pid_t first_agent = static_cast<pid_t>(host_->agentProcessId());
    host_->detachSession(FROM_HERE);
    proxy_->stopAndDettach();
    ASSERT_TRUE(runUntil([&]() { return !processRuns(first_agent); }));
    const size_t first_screens = delegate_.screens.size();

    host_->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(runUntil([this]() { return host_->state() == State::ATTACHED; }));
    EXPECT_NE(static_cast<pid_t>(host_->agentProcessId()), first_agent);
    EXPECT_EQ(delegate_.started, 2);

    constexpr size_t kFrames = 8;
    ASSERT_TRUE(runUntil([&]() { return delegate_.screens.size() >= first_screens + kFrames; }))
        << "capture did not resume after the restart";
    for (size_t i = first_screens; i < delegate_.screens.size(); ++i)
    {
        SCOPED_TRACE(i);
        const test::CapturedScreen& screen = delegate_.screens[i];
        ASSERT_TRUE(screen.has_frame);
        // The new agent's own frames, from its first.
        EXPECT_EQ(screen.frame_number, i - first_screens);
        EXPECT_TRUE(screen.pattern_ok) << screen.pattern_error;
    }
    // A loaded machine may note one frame late and the next on time, so single gaps may fall
    // short of the interval; a second chain of captures would halve them all.
    const size_t last = delegate_.screens.size() - 1;
    const auto span = delegate_.screens[last].received - delegate_.screens[first_screens].received;
    EXPECT_GE(span, std::chrono::milliseconds(DesktopSessionIpc::kCaptureInterval) *
                        static_cast<int64_t>(last - first_screens) * 3 / 4);
}

TEST_F(DesktopAgentHostTest, AnAgentThatAttachesTooLateIsShutOut)
{
    host_->setAttachTimeoutForTesting(std::chrono::milliseconds(1));
    host_->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
    // Started once the session has been read, off this thread.
    ASSERT_TRUE(runUntil([this]() { return host_->agentProcessId() > 0; }));
    const pid_t agent = static_cast<pid_t>(host_->agentProcessId());

    ASSERT_TRUE(runUntil([this]() { return host_->state() == State::STOPPED; }));
    // Its pipe is gone: it cannot connect, and ends.
    ASSERT_TRUE(runUntil([&]() { return !processRuns(agent); }));
    EXPECT_EQ(delegate_.started, 0);
    proxy_->captureScreen();
}

TEST_F(DesktopAgentHostTest, DetachEndsTheAgent)
{
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    ASSERT_TRUE(runUntil([this]() { return delegate_.frameCount() >= 1; }));

    const pid_t agent = static_cast<pid_t>(host_->agentProcessId());
    host_->detachSession(FROM_HERE);
    proxy_->stopAndDettach();
    ASSERT_TRUE(runUntil([&]() { return !processRuns(agent); }));
    base::test::runLoopFor(std::chrono::milliseconds(50));

    // The session was stopped from this side: nothing is reported, nothing replaces it.
    EXPECT_EQ(host_->state(), State::DETACHING);
    EXPECT_EQ(delegate_.stopped, 0);
    const size_t screens = delegate_.screens.size();
    proxy_->captureScreen();
    EXPECT_EQ(delegate_.screens.size(), screens);
}

// The lines of |log| written at the default level (warnings and worse).
std::vector<std::string> warningLines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream stream(log);
    std::string line;
    while (std::getline(stream, line))
    {
        // "time thread severity place] text"
        std::istringstream fields(line);
        std::string time, thread, severity;
        fields >> time >> thread >> severity;
        if (severity == "W" || severity == "E" || severity == "F")
            lines.push_back(line);
    }
    return lines;
}

// What the owner of the host decides and hears: whether viewers need the agent, and failures.
struct RecordingAgentListener final : AgentListener
{
    bool isAgentNeeded() final { return needed; }
    void onAgentFailed(const std::string& reason) final { failures.push_back(reason); }

    bool needed = false;
    std::vector<std::string> failures;
};

// An agent that dies unasked while viewers need it is started again at once, with one warning,
// and its frames follow the placeholder's; an agent that dies again and again soon after its
// start is given up after a few restarts, and the owner hears why. Without viewers the
// placeholder stays until one comes (ensureAttached).
TEST_F(DesktopAgentHostTest, ALostAgentIsStartedAgainWhileNeededUpToALimitInARow)
{
    RecordingAgentListener listener;
    host_->setListener(&listener);
    delegate_.on_started = [this]() {
        proxy_->control(DesktopControl::ENABLE);
        proxy_->captureScreen();
    };
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    ASSERT_TRUE(runUntil([this]() { return delegate_.frameCount() >= 1; }));

    auto killAgent = [this]() {
        const pid_t agent = static_cast<pid_t>(host_->agentProcessId());
        ASSERT_EQ(::kill(agent, SIGKILL), 0);
        ASSERT_TRUE(runUntil([&]() { return !processRuns(agent); }));
    };
    auto attachedAnew = [this](pid_t former) -> testing::AssertionResult {
        if (runUntil([&]() {
                return host_->state() == State::ATTACHED &&
                       static_cast<pid_t>(host_->agentProcessId()) != former &&
                       delegate_.screens.back().size != kPlaceholderSize;
            }))
        {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure()
               << "state " << host_->state() << ", agent " << host_->agentProcessId() << " (former "
               << former << "), last frame of " << delegate_.screens.back().size.width() << " px, "
               << delegate_.started << " starts";
    };

    // Nobody watches: the placeholder stays; the next viewer brings a new agent.
    pid_t former = static_cast<pid_t>(host_->agentProcessId());
    ASSERT_NO_FATAL_FAILURE(killAgent());
    base::test::runLoopFor(std::chrono::milliseconds(500));
    EXPECT_EQ(static_cast<pid_t>(host_->agentProcessId()), former);
    host_->ensureAttached(AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(attachedAnew(former));

    // Watched: each loss brings a new agent by itself, with one warning each.
    listener.needed = true;
    for (int restart = 1; restart <= DesktopAgentHost::kMaxRestartsInARow; ++restart)
    {
        SCOPED_TRACE(restart);
        base::test::LogCapture log;
        former = static_cast<pid_t>(host_->agentProcessId());
        ASSERT_NO_FATAL_FAILURE(killAgent());
        ASSERT_TRUE(attachedAnew(former));
        const std::vector<std::string> warnings = warningLines(log.text());
        ASSERT_EQ(warnings.size(), 1u) << log.text();
        EXPECT_NE(warnings[0].find("The agent's pipe closed unasked: the desktop agent"),
                  std::string::npos)
            << warnings[0];
    }
    EXPECT_TRUE(listener.failures.empty());

    // One loss more in the same row: given up, the placeholder's picture stays.
    former = static_cast<pid_t>(host_->agentProcessId());
    ASSERT_NO_FATAL_FAILURE(killAgent());
    ASSERT_TRUE(runUntil([&]() { return !listener.failures.empty(); }));
    EXPECT_NE(listener.failures[0].find("the desktop agent: it ended"), std::string::npos)
        << listener.failures[0];
    const size_t screens = delegate_.screens.size();
    ASSERT_TRUE(runUntil([&]() { return delegate_.screens.size() > screens + 1; }));
    EXPECT_EQ(delegate_.screens.back().size, kPlaceholderSize);
    EXPECT_EQ(static_cast<pid_t>(host_->agentProcessId()), former);

    // A viewer that comes later starts a new row.
    host_->ensureAttached(AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(attachedAnew(former));
}

// An agent that cannot be started is reported to the owner at once, with the reason.
TEST_F(DesktopAgentHostTest, AnAgentThatCannotStartIsReportedWithTheReason)
{
    RecordingAgentListener listener;
    host_->setListener(&listener);
    // A program the service trusts that cannot be executed.
    base::test::ScratchDir scratch;
    const std::string program = scratch.file("Dorsk");
    {
        std::ofstream(program) << "not a program";
    }
    ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
    setAgentProgramForTesting(AgentKind::DESKTOP, program);

    host_->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
    EXPECT_TRUE(runUntil([this]() { return host_->state() == State::STOPPED; }));
    ASSERT_EQ(listener.failures.size(), 1u);
    EXPECT_EQ(listener.failures[0],
              "the desktop agent: it could not be started: " + std::string(std::strerror(EACCES)));

    setAgentProgramForTesting(AgentKind::DESKTOP, environment_.desktopAgent());
    host_->ensureAttached(AgentTestEnvironment::kSessionId);
    EXPECT_TRUE(runUntil([this]() { return host_->state() == State::ATTACHED; }));
}

TEST_F(DesktopAgentHostTest, ProxiesOutliveTheirHost)
{
    ASSERT_NO_FATAL_FAILURE(attachAndEnable());
    ASSERT_TRUE(runUntil([this]() { return delegate_.frameCount() >= 1; }));
    const pid_t agent = static_cast<pid_t>(host_->agentProcessId());
    host_.reset();
    // The proxy names no session any more.
    proxy_->captureScreen();
    proxy_->control(DesktopControl::DISABLE);
    ASSERT_TRUE(runUntil([&]() { return !processRuns(agent); }));
}

} // namespace
} // namespace host
