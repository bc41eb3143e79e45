/*
 * Runs the real clipboard agent against a private X server and checks what another X application,
 * xclip, can paste and copy. The fixture tests attach a ClipboardAgentHost, send ENABLE through
 * its proxy and then follow contents in both directions, once directly and once through a
 * data-transfer session over a relay. The program tests at the end look only at how the agent
 * process ends. The service side runs on the test's own thread, so it makes progress only while a
 * wait runs the message loop.
 */
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/run_program.h"
#include "base/test/test_loop.h"
#include "base/test/xclip_clipboard.h"
#include "base/test/xvfb.h"
#include "base/uuid.h"
#include "common/file_uri.h"
#include "common/test/file_peer.h"
#include "common/text_clipboard.h"
#include "host/service/agent_host.h"
#include "host/service/agent_launcher.h"
#include "host/service/client_session_data_transfer.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_session_proxy.h"
#include "host/service/test/agent_test_environment.h"
#include "host/shared/test/relay_end.h"
#include "host/service/test/session_recorders.h"
#include "host/service/test/service_test_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace host {
namespace {

using proto::internal::DesktopControl;
using test::AgentTestEnvironment;

constexpr std::chrono::seconds kClipboardAgentTimeout{20};

using test::processRuns;

using test::ForwardingClipboardDelegate;

// The service's clipboard session with the real clipboard agent, started as nobody in a login
// session whose display is a private X server; xclip is the user's other application there.
class ClipboardAgentTest : public ::testing::Test
{
protected:
    // The order matters: the X server comes first because xclip and the agent's environment both
    // need its display name, and the agent program is set before the host that will launch it is
    // created.
    void SetUp() override
    {
        xvfb_ = base::test::Xvfb::start();
        ASSERT_TRUE(xvfb_);
        xclip_ = std::make_unique<base::test::XclipClipboard>(xvfb_->displayName());
        environment_ = std::make_unique<AgentTestEnvironment>(
            /* process_mode= */ false, AgentTestEnvironment::fakeDesktopAgentPath(),
            xvfb_->displayName());
        setAgentProgramForTesting(AgentKind::CLIPBOARD, environment_->stage(ORVINTA_SKEVI_PATH));
        ASSERT_TRUE(environment_->isReady());
        manager_ = std::make_unique<ClipboardAgentHost>(loop_.taskRunner(), &delegate_);
        proxy_ = manager_->sessionProxy();
    }

    void TearDown() override
    {
        // The host goes first, while the display, the environment and the delegate it was given
        // still exist.
        manager_.reset();
        xclip_.reset();
        // The program override is not part of the fixture object, so it is cleared here to keep it
        // from reaching later tests.
        setAgentProgramForTesting(AgentKind::CLIPBOARD, {});
    }

    bool runUntil(const std::function<bool()>& done)
    {
        return base::test::runLoopUntil(done, kClipboardAgentTimeout);
    }

    // Returns what xclip reads for one X selection target. The tests take an empty optional to
    // mean that the clipboard offers nothing for that target.
    std::optional<std::string> paste(const std::string& target = "UTF8_STRING")
    {
        return xclip_->paste(target);
    }
    void copy(const std::string& text) { ASSERT_TRUE(xclip_->copy(text)); }

    // Sends |text| from the viewers until the user's clipboard holds it: the agent takes
    // clipboard messages only once its monitor runs, a moment after ENABLE.
    bool injectUntilPasted(const std::string& text)
    {
        proto::TextOnlyClipboardEvent event;
        // A text that cannot be encoded fails at once instead of using up the timeout.
        if (!common::encodeTextClipboardEvent(text, &event))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + kClipboardAgentTimeout;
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
    std::unique_ptr<base::test::XclipClipboard> xclip_;
    std::unique_ptr<AgentTestEnvironment> environment_;
    ForwardingClipboardDelegate delegate_;
    std::unique_ptr<ClipboardAgentHost> manager_;
    base::local_shared_ptr<ClipboardSessionProxy> proxy_;
};

TEST_F(ClipboardAgentTest, TextCrossesBetweenTheServiceAndTheUsersClipboard)
{
    manager_->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(
        runUntil([this]() { return manager_->state() == SessionAgentManager::State::ATTACHED; }));
    // Kept from before the host is destroyed, because the last check needs the process id when
    // manager_ is already null.
    const pid_t agent = static_cast<pid_t>(manager_->agentProcessId());
    proxy_->control(DesktopControl::ENABLE);

    // Viewer to user: pasted with LF line ends, and not reported back as a change.
    ASSERT_TRUE(injectUntilPasted("from the viewer\nsecond line"));
    // The absence of a report cannot be waited for, so the loop is given a fixed 300 ms in which
    // an echo of the injected text would show up.
    base::test::runLoopFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(delegate_.text_events.empty());

    // User to viewer, long text compressed on the way.
    const std::string copied = "from the user " + std::string(2000, 'u');
    ASSERT_NO_FATAL_FAILURE(copy(copied));
    ASSERT_TRUE(runUntil([&]() { return !delegate_.text_events.empty(); }));
    // The 2014-byte text must arrive under the compressed MIME type; the decoded comparison below
    // then shows that nothing was lost.
    EXPECT_EQ(delegate_.text_events[0].mime_type(), common::kMimeTypeTextUtf8Zstd);
    EXPECT_EQ(common::decodeTextClipboardEvent(delegate_.text_events[0]), copied);

    // DISABLE empties the user's clipboard and leaves the agent running.
    proxy_->control(DesktopControl::DISABLE);
    // An empty result from paste() is the sign that the clipboard no longer holds the copied text.
    EXPECT_TRUE(runUntil([&]() { return !paste(); }));
    EXPECT_TRUE(processRuns(agent));

    // The pipe closing ends the agent.
    manager_.reset();
    EXPECT_TRUE(runUntil([&]() { return !processRuns(agent); }));
}

// A viewer's clipboard meets the user's over the whole road: the viewer's data-transfer
// connection through the TLS test relay, the service's clipboard session and the real agent.
// Text crosses both ways, and the viewer's files are pasted by the user's application, their list
// and contents asked of the viewer only then.
TEST_F(ClipboardAgentTest, AViewerExchangesTextAndFilesThroughADataTransferSession)
{
    std::unique_ptr<base::test::TestRelay> relay = base::test::startTlsRelay();
    ASSERT_TRUE(relay);

    manager_->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(
        runUntil([this]() { return manager_->state() == SessionAgentManager::State::ATTACHED; }));
    proxy_->control(DesktopControl::ENABLE);

    // The viewer answers the agent's requests for its files as they come.
    common::test::FilePeer files(common::test::FilePeer::sampleEntries());
    // Declared before the viewer, whose callback refers to it and to the file peer, so both
    // outlive that callback.
    std::vector<proto::data_transfer::HostToClient> to_viewer;
    test::RelayEnd viewer(loop_.taskRunner());
    viewer.on_message = [&](const base::ByteArray& bytes) {
        proto::data_transfer::HostToClient message;
        // A failed assertion inside the lambda leaves only the lambda; the test itself goes on and
        // is marked as failed.
        ASSERT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        to_viewer.push_back(message);
        // For a message without a clipboard event this yields protobuf's default instance, so
        // neither request check below matches and the callback returns without answering.
        const proto::ClipboardEvent& event = message.clipboard_event();
        proto::data_transfer::ClientToHost answer;
        // The answer carries the id of the request it belongs to.
        answer.mutable_clipboard_event()->set_id(event.id());
        if (event.has_format_data_request())
        {
            *answer.mutable_clipboard_event()->mutable_format_data_response() =
                files.answerFormatData(event.format_data_request());
        }
        else if (event.has_file_contents_request())
        {
            *answer.mutable_clipboard_event()->mutable_file_contents_response() =
                files.answerFileContents(event.file_contents_request());
        }
        else
        {
            return;
        }
        viewer.send(answer);
    };
    const std::string connection_id = base::Uuid::fromString(base::Uuid::generate().toString());
    proto::ConnectionOffer offer = relay->offerFor(connection_id);
    offer.set_session_type(proto::SESSION_TYPE_DATA_TRANSFER);
    ASSERT_TRUE(viewer.connect(offer));
    viewer.listen();
    // The session is given the fixture's proxy, so what the viewer sends reaches the same agent
    // that xclip shares a display with. The desktop proxy is a fresh one with no session attached
    // by this test.
    ClientSessionDataTransfer transfer(loop_.taskRunner(),
                                       base::make_local_shared<DesktopSessionProxy>(), proxy_);
    transfer.start(offer);
    ASSERT_TRUE(runUntil(
        [&]() { return transfer.state() == ClientSessionDataTransfer::State::CONNECTED; }));
    // Set only once the transfer session is connected; from here the agent's reports have a way to
    // the viewer.
    delegate_.transfer = &transfer;

    // Viewer to user, sent again until the agent's monitor runs.
    const std::string from_viewer = "from the viewer\nover the relay";
    proto::data_transfer::ClientToHost text_message;
    ASSERT_TRUE(
        common::encodeTextClipboardEvent(from_viewer, text_message.mutable_text_clipboard_event()));
    bool pasted = false;
    const auto deadline = std::chrono::steady_clock::now() + kClipboardAgentTimeout;
    while (!pasted && std::chrono::steady_clock::now() < deadline)
    {
        viewer.send(text_message);
        pasted = runUntil([&]() { return paste() == from_viewer; });
    }
    ASSERT_TRUE(pasted);

    // User to viewer.
    const std::string from_user = "from the user " + std::string(3000, 'u');
    ASSERT_NO_FATAL_FAILURE(copy(from_user));
    // Searches all messages rather than the last one, because to_viewer collects whatever the
    // service sends, in any mix.
    ASSERT_TRUE(runUntil([&]() {
        return std::any_of(to_viewer.begin(), to_viewer.end(), [&](const auto& message) {
            return message.has_text_clipboard_event() &&
                   common::decodeTextClipboardEvent(message.text_clipboard_event()) == from_user;
        });
    }));

    // The viewer's files, pasted by the user's application.
    proto::data_transfer::ClientToHost list_message;
    // The list only announces two named formats; it carries neither file names nor contents.
    proto::FormatList* list = list_message.mutable_clipboard_event()->mutable_format_list();
    list->add_format()->set_id(0xC0A0);
    list->mutable_format(0)->set_name("FileGroupDescriptorW");
    list->add_format()->set_id(0xC0A1);
    list->mutable_format(1)->set_name("FileContents");
    viewer.send(list_message);
    ASSERT_TRUE(runUntil([&]() {
        return std::any_of(to_viewer.begin(), to_viewer.end(), [](const auto& message) {
            return message.clipboard_event().has_format_list_response();
        });
    }));
    // The agent has accepted the list by now, yet it must not have asked for its data, since
    // nobody has pasted.
    EXPECT_EQ(files.formatDataRequests(), 0);

    std::optional<std::string> uri_list;
    std::atomic<bool> done{false};
    // The paste needs its own thread. xclip waits for the agent, the agent waits for the viewer's
    // answers, and those are sent from callbacks on this thread's loop, so pasting here would
    // block the very loop that has to answer.
    std::thread application([&]() {
        uri_list = paste("text/uri-list");
        // Set after uri_list is written, and uri_list is read only after the join, so the two
        // threads do not touch it at the same time.
        done = true;
    });
    runUntil([&]() { return done.load(); });
    application.join();
    ASSERT_TRUE(uri_list);
    const std::vector<std::filesystem::path> paths = common::pathsFromUriList(*uri_list);
    ASSERT_EQ(paths.size(), 3u); // a.txt, b.bin and the folder d
    // The pasted top-level items share one parent folder, so the first path is enough to find the
    // rest.
    const std::filesystem::path folder = paths[0].parent_path();
    for (const common::test::FilePeer::Entry& entry : files.entries())
    {
        // A folder has no contents to compare; the files inside it are entries of their own.
        if (entry.folder)
            continue;
        std::string name = entry.name;
        // Entry names use backslashes as separators, so a name like d\x becomes d/x before it is
        // looked up on disk.
        std::replace(name.begin(), name.end(), '\\', '/');
        std::ifstream file(folder / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), entry.contents)
            << entry.name;
    }
    // One request for the list served the whole paste, however many files were read.
    EXPECT_EQ(files.formatDataRequests(), 1);
    std::filesystem::remove_all(folder);
    // The transfer session is a local of this test while delegate_ belongs to the fixture, so the
    // pointer is cleared before the session goes out of scope.
    delegate_.transfer = nullptr;
}

// Covers a start with no channel id and one with an id on which the test opens no pipe; in both
// cases the agent must end by itself.
TEST(ClipboardAgentProgramTest, EndsWithoutAPipeToServe)
{
    const std::vector<std::vector<std::string>> command_lines = {
        {ORVINTA_SKEVI_PATH},
        {ORVINTA_SKEVI_PATH, "--channel_id=nobody.listens.here"},
    };
    for (const std::vector<std::string>& argv : command_lines)
    {
        // The argument count, 1 or 2, tells in a failure message which command line was running.
        SCOPED_TRACE(argv.size());
        const base::test::ProgramResult result =
            base::test::runProgram(argv, {}, kClipboardAgentTimeout);
        ASSERT_TRUE(result.status);
        // True for a normal exit with any code, false when a signal ended the process, so a crash
        // fails here while an error code does not.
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
    setAgentProgramForTesting(AgentKind::CLIPBOARD, ORVINTA_SKEVI_PATH);
    auto manager = std::make_unique<ClipboardAgentHost>(loop.taskRunner(), &delegate);
    manager->attachSession(FROM_HERE, AgentTestEnvironment::kSessionId);
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() { return manager->state() == SessionAgentManager::State::ATTACHED; },
        kClipboardAgentTimeout));
    // Read while attached, since the id is needed after the session has ended.
    const pid_t agent = static_cast<pid_t>(manager->agentProcessId());
    ASSERT_EQ(::kill(agent, SIGTERM), 0);
    // Two separate ends are checked: the service notices the lost session, and the process itself
    // disappears. The first may be seen before the second, so each has its own wait.
    EXPECT_TRUE(
        base::test::runLoopUntil([&]() { return delegate.stopped == 1; }, kClipboardAgentTimeout));
    EXPECT_TRUE(
        base::test::runLoopUntil([&]() { return !processRuns(agent); }, kClipboardAgentTimeout));
    manager.reset();
    setAgentProgramForTesting(AgentKind::CLIPBOARD, {});
}

} // namespace
} // namespace host
