/*
 * Plays the agent at the far end of the pipe and checks what the session passes on in each
 * direction. A test acts on one side, then runs the message loop until the other side has recorded
 * the result. Where no report is expected, the loop runs on for a short time so that a wrong one
 * can still arrive.
 */
#include "host/service/clipboard_session_ipc.h"

#include "base/ipc/test/ipc_test_util.h"
#include "base/message_loop/message_loop.h"
#include "base/test/log_capture.h"
#include "base/test/test_loop.h"
#include "host/shared/test/agent_peer.h"
#include "host/service/test/session_recorders.h"

#include <gtest/gtest.h>

namespace host {
namespace {

using proto::internal::ClipboardToService;
using proto::internal::ServiceToClipboard;

class ClipboardSessionIpcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(agent_.connect());
        session_ = std::make_unique<ClipboardSessionIpc>(&delegate_, agent_.takeServiceChannel());
        session_->start();
        // The loop has not run since start(), so the delegate must hear of the start from inside
        // that call.
        ASSERT_EQ(delegate_.started, 1);
    }

    // Members are destroyed in reverse order: the session goes first, while the delegate it points
    // to and the loop still exist.
    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    base::test::ScopedIpcDirectory ipc_directory_;
    test::AgentPeer agent_;
    test::RecordingClipboardDelegate delegate_;
    std::unique_ptr<ClipboardSessionIpc> session_;
};

TEST_F(ClipboardSessionIpcTest, ContentsCrossUnchangedBothWays)
{
    // Not text at all: bytes of every value, a zero among them.
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));

    proto::TextOnlyClipboardEvent text;
    // The label names zstd-packed text and the bytes are neither, so a session that unpacked or
    // checked them would fail here.
    text.set_mime_type("text/plain; charset=UTF-8; compression=ZSTD");
    text.set_data(bytes);
    proto::ClipboardEvent event;
    event.set_id(0xCAFEF00D);
    event.mutable_format_list();

    session_->control(proto::internal::DesktopControl::ENABLE);
    session_->injectTextOnlyClipboardEvent(text);
    session_->injectClipboardEvent(event);
    ASSERT_TRUE(agent_.waitForMessages(3));
    const std::vector<ServiceToClipboard> sent = agent_.received<ServiceToClipboard>();
    EXPECT_EQ(sent[0].control().action(), proto::internal::DesktopControl::ENABLE);
    EXPECT_EQ(sent[1].text_clipboard_event().SerializeAsString(), text.SerializeAsString());
    EXPECT_EQ(sent[2].clipboard_event().SerializeAsString(), event.SerializeAsString());

    ClipboardToService reply;
    *reply.mutable_text_clipboard_event() = text;
    agent_.send(reply);
    *reply.mutable_clipboard_event() = event;
    agent_.send(reply);
    // The event is sent last, so once it is here the text must have arrived too.
    ASSERT_TRUE(base::test::runLoopUntil([this]() { return !delegate_.events.empty(); }));
    ASSERT_EQ(delegate_.text_events.size(), 1u);
    EXPECT_EQ(delegate_.text_events[0].SerializeAsString(), text.SerializeAsString());
    EXPECT_EQ(delegate_.events[0].SerializeAsString(), event.SerializeAsString());
}

TEST_F(ClipboardSessionIpcTest, BadMessagesAreLoggedAndThePipeGoesOn)
{
    base::test::LogCapture log;
    agent_.sendBytes({0xFF, 0xFF, 0xFF});
    // Unlike the bytes before, these parse: the varint 0xC8 0x06 is 840, which is field 105 with
    // wire type 0, and 0x01 is its value. No field the session handles is set.
    agent_.sendBytes({0xC8, 0x06, 0x01});
    ClipboardToService reply;
    reply.mutable_text_clipboard_event()->set_data("after");
    agent_.send(reply);

    // The good message went last, so its arrival means both bad ones have been read and the log
    // can be checked at once.
    ASSERT_TRUE(base::test::runLoopUntil([this]() { return !delegate_.text_events.empty(); }));
    EXPECT_TRUE(log.contains("Invalid message from desktop"));
    EXPECT_TRUE(log.contains("Unhandled message from clipboard"));
    EXPECT_EQ(delegate_.text_events[0].data(), "after");
}

TEST_F(ClipboardSessionIpcTest, AgentEndIsReportedButStopIsNot)
{
    agent_.disconnect();
    ASSERT_TRUE(base::test::runLoopUntil([this]() { return delegate_.stopped > 0; }));
    // The first report is in; a second one would come during this time.
    base::test::runLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(delegate_.stopped, 1);

    // Calls on a session whose agent is gone go nowhere.
    proto::TextOnlyClipboardEvent text;
    text.set_data("late");
    session_->injectTextOnlyClipboardEvent(text);
    base::test::runLoopFor(std::chrono::milliseconds(20));
}

TEST_F(ClipboardSessionIpcTest, StopIsNotReportedBack)
{
    session_->stop();
    ASSERT_TRUE(agent_.waitForDisconnect());
    base::test::runLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(delegate_.stopped, 0);
}

} // namespace
} // namespace host
