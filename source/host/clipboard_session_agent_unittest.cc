/*
 * Runs the real agent program against the service's session manager and checks text in both
 * directions, DISABLE, and the ways the process ends. The proxy and the recording delegate stand
 * for the viewers, xclip on a private X server for the user's applications. The agent is a process
 * of its own, so its effects are awaited by running the message loop until a condition holds or 20
 * seconds pass. The last two tests start no X server and look only at how the program ends.
 */
#include "host/clipboard_session_agent.h"

#include "base/message_loop/message_loop.h"
#include "base/test/run_program.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/xvfb.h"
#include "common/text_clipboard.h"
#include "host/clipboard_session_manager.h"
#include "host/clipboard_session_process.h"
#include "host/clipboard_session_proxy.h"
#include "host/test/agent_test_environment.h"
#include "host/test/session_recorders.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

namespace host {
namespace {

using proto::internal::DesktopControl;
using test::AgentTestEnvironment;

constexpr std::chrono::seconds kTimeout{20};
constexpr char kXclip[] = "/usr/bin/xclip";

// Signal 0 sends nothing and only asks whether the process exists. One that has ended but is not
// yet reaped still counts as running.
bool processRuns(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// The service's clipboard session with the real clipboard agent, started as nobody in a login
// session whose display is a private X server; xclip is the user's other application there.
class ClipboardAgentTest : public ::testing::Test
{
protected:
    // The order matters: the environment needs the X server's display name, and the program path
    // has to be set before attachSession() starts an agent. The proxy is fetched once and serves
    // every later session of this manager.
    void SetUp() override
    {
        xvfb_ = base::test::Xvfb::start();
        ASSERT_TRUE(xvfb_);
        environment_ = std::make_unique<AgentTestEnvironment>(
            /* process_mode= */ false, AgentTestEnvironment::fakeDesktopAgentPath(),
            xvfb_->displayName());
        ASSERT_TRUE(environment_->isReady());
        ClipboardSessionProcess::setFilePathForTesting(ORVINTA_SKEVI_PATH);
        manager_ = std::make_unique<ClipboardSessionManager>(loop_.taskRunner(), &delegate_);
        proxy_ = manager_->sessionProxy();
    }

    // The manager goes first, while the loop, the delegate and the X server still exist. The path
    // is a process-wide setting that later tests would inherit, so it is reset too.
    void TearDown() override
    {
        manager_.reset();
        owners_.clear();
        ClipboardSessionProcess::setFilePathForTesting({});
    }

    bool runUntil(const std::function<bool()>& done)
    {
        return base::test::runLoopUntil(done, kTimeout);
    }

    // What another application would paste now, or nothing when xclip exits with an error or is
    // killed. xclip fails when nobody owns the clipboard, so an emptied clipboard reads as
    // nullopt, not as an empty string.
    std::optional<std::string> paste()
    {
        base::test::ProgramResult result =
            base::test::runProgram({kXclip, "-display", xvfb_->displayName(), "-selection",
                                    "clipboard", "-o", "-t", "UTF8_STRING"});
        if (!result.status || !WIFEXITED(*result.status) || WEXITSTATUS(*result.status) != 0)
            return std::nullopt;
        return result.output;
    }

    // X stores no clipboard contents: the owning program hands them out on request, so xclip has
    // to keep running. With -quiet it stays in the foreground, and owners_ holds it until
    // TearDown().
    void copy(const std::string& text)
    {
        const std::string file = scratch_.file("copy" + std::to_string(owners_.size()));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // xclip reads it.
        std::ofstream(file, std::ios::binary) << text;
        std::unique_ptr<base::test::TestProcess> owner =
            base::test::TestProcess::start({kXclip, "-display", xvfb_->displayName(), "-selection",
                                            "clipboard", "-quiet", "-i", file});
        ASSERT_TRUE(owner);
        owners_.push_back(std::move(owner));
    }

    // Sends |text| from the viewers until the user's clipboard holds it: the agent takes
    // clipboard messages only once its monitor runs, a moment after ENABLE.
    bool injectUntilPasted(const std::string& text)
    {
        proto::TextOnlyClipboardEvent event;
        if (!common::encodeTextClipboardEvent(text, &event))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            proxy_->injectTextOnlyClipboardEvent(event);
            if (runUntil([&]() { return paste() == text; }))
                return true;
        }
        return false;
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<base::test::Xvfb> xvfb_;
    std::unique_ptr<AgentTestEnvironment> environment_;
    base::test::ScratchDir scratch_;
    // Declared before manager_, which holds a plain pointer to it and must be destroyed first.
    test::RecordingClipboardDelegate delegate_;
    std::unique_ptr<ClipboardSessionManager> manager_;
    base::local_shared_ptr<ClipboardSessionProxy> proxy_;
    std::vector<std::unique_ptr<base::test::TestProcess>> owners_;
};

TEST_F(ClipboardAgentTest, TextCrossesBetweenTheServiceAndTheUsersClipboard)
{
    manager_->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(
        runUntil([this]() { return manager_->state() == SessionAgentManager::State::ATTACHED; }));
    // Kept now, since the manager is gone by the time the process is last checked.
    const pid_t agent = static_cast<pid_t>(manager_->agentProcessId());
    proxy_->control(DesktopControl::ENABLE);

    // Viewer to user: pasted with LF line ends, and not reported back as a change.
    ASSERT_TRUE(injectUntilPasted("from the viewer\nsecond line"));
    // An echo would take a moment to arrive, so the loop runs on before its absence is checked.
    base::test::runLoopFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(delegate_.text_events.empty());

    // User to viewer, long text compressed on the way.
    const std::string copied = "from the user " + std::string(2000, 'u');
    // A failed ASSERT inside copy() only leaves copy(); this wrapper ends the test too.
    ASSERT_NO_FATAL_FAILURE(copy(copied));
    ASSERT_TRUE(runUntil([&]() { return !delegate_.text_events.empty(); }));
    // The 14 + 2000 = 2014 bytes go as zstd, and decoding has to give back the exact text.
    EXPECT_EQ(delegate_.text_events[0].mime_type(), common::kMimeTypeTextUtf8Zstd);
    EXPECT_EQ(common::decodeTextClipboardEvent(delegate_.text_events[0]), copied);

    // DISABLE empties the user's clipboard and leaves the agent running.
    proxy_->control(DesktopControl::DISABLE);
    EXPECT_TRUE(runUntil([&]() { return !paste(); }));
    EXPECT_TRUE(processRuns(agent));

    // The pipe closing ends the agent.
    manager_.reset();
    EXPECT_TRUE(runUntil([&]() { return !processRuns(agent); }));
}

TEST(ClipboardAgentProgramTest, EndsWithoutAPipeToServe)
{
    // The first ends before a loop is made, for lack of the switch; the second names a pipe that
    // nobody serves, so connect() fails and the loop is not run.
    const std::vector<std::vector<std::string>> command_lines = {
        {ORVINTA_SKEVI_PATH},
        {ORVINTA_SKEVI_PATH, "--channel_id=nobody.listens.here"},
    };
    for (const std::vector<std::string>& argv : command_lines)
    {
        // A size of 1 or 2 tells which command line failed.
        SCOPED_TRACE(argv.size());
        const base::test::ProgramResult result = base::test::runProgram(argv, {}, kTimeout);
        ASSERT_TRUE(result.status);
        EXPECT_TRUE(WIFEXITED(*result.status));
    }
}

TEST(ClipboardAgentProgramTest, EndsOnSigterm)
{
    // A pipe server that accepts the agent and never closes.
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    AgentTestEnvironment environment(/* process_mode= */ true);
    ASSERT_TRUE(environment.isReady());
    test::RecordingClipboardDelegate delegate;
    ClipboardSessionProcess::setFilePathForTesting(ORVINTA_SKEVI_PATH);
    auto manager = std::make_unique<ClipboardSessionManager>(loop.taskRunner(), &delegate);
    manager->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() { return manager->state() == SessionAgentManager::State::ATTACHED; }, kTimeout));
    const pid_t agent = static_cast<pid_t>(manager->agentProcessId());
    ASSERT_EQ(::kill(agent, SIGTERM), 0);
    // The report and the end of the process are separate events, so each is awaited on its own.
    EXPECT_TRUE(base::test::runLoopUntil([&]() { return delegate.stopped == 1; }, kTimeout));
    EXPECT_TRUE(base::test::runLoopUntil([&]() { return !processRuns(agent); }, kTimeout));
    manager.reset();
    ClipboardSessionProcess::setFilePathForTesting({});
}

} // namespace
} // namespace host
