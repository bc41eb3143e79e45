#include "base/peer/relay_session.h"

#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/log_capture.h"
#include "base/test/test_loop.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using test::sequentialId;
using test::TestRelay;

constexpr char kSequentialIdText[] = "00010203-0405-0607-0809-0a0b0c0d0e0f";
// How long a test waits to see that nothing more happens.
constexpr std::chrono::milliseconds kQuietTime{200};

// A session that writes down what it hears, as texts.
class RecordingSession final : public RelaySession
{
public:
    explicit RecordingSession(std::shared_ptr<TaskRunner> task_runner)
        : RelaySession(std::move(task_runner))
    {}

    // Stops here so that the end of a connection still open is heard.
    ~RecordingSession() final
    {
        if (state() != State::STOPPED)
            stop();
    }

    using RelaySession::bytesReceived;
    using RelaySession::bytesSent;
    using RelaySession::startTime;
    using RelaySession::stopTime;
    using RelaySession::TimePoint;

    std::vector<std::string> events;

private:
    void onConnectionState(const proto::ServerConnectionState& state) final
    {
        events.push_back(proto::ConnectionState_Name(state.state()) + "/" +
                         proto::NetError_Name(state.error()));
    }

    void onSessionStarted() final
    {
        events.push_back("started");
        channel()->resume();
    }

    void onSessionEnded(const proto::ServerConnectionState& report) final
    {
        EXPECT_EQ(report.id(), kSequentialIdText);
        events.push_back("ended " + proto::ConnectionState_Name(report.state()) + "/" +
                         proto::NetError_Name(report.error()) + ": " + report.reason());
    }

    void onMessageReceived(const ByteArray& /* buffer */) final { events.push_back("message"); }
};

class RelaySessionTest : public testing::Test
{
protected:
    MessageLoop loop_{MessageLoop::TYPE_ASIO};
};

const std::string kConnecting = "CONNECTION_STATE_CONNECTING/NET_ERROR_SUCCESS";
const std::string kConnected = "CONNECTION_STATE_CONNECTED/NET_ERROR_SUCCESS";
const std::string kResponseOk = "CONNECTION_STATE_RESPONSE_OK/NET_ERROR_SUCCESS";
const std::string kClosedHere =
    "ended CONNECTION_STATE_DISCONNECTED/NET_ERROR_SUCCESS: "
    "closed by this side";

// The session takes the channel exactly when the peer reported the answer as RESPONSE_OK, stops
// itself on a refusal, and on stop() hears the end of an open connection once, with the counts
// of that moment.
TEST_F(RelaySessionTest, TakesWhatThePeerReportsAsAcceptedAndEndsItOnStop)
{
    const struct
    {
        const char* what;
        TestRelay::Mode mode;
        int status;
        std::vector<std::string> events_before_stop;
        RelaySession::State state;
    } kCases[] = {
        {"OK",
         TestRelay::Mode::ANSWER_OK,
         -1,
         {kConnecting, kConnected, kResponseOk, "started"},
         RelaySession::State::STARTED},
        {"a status no relay sends today",
         TestRelay::Mode::ANSWER_OK,
         7,
         {kConnecting, kConnected, kResponseOk, "started"},
         RelaySession::State::STARTED},
        {"ERR",
         TestRelay::Mode::ANSWER_ERR,
         -1,
         {kConnecting, kConnected, "CONNECTION_STATE_RESPONSE_ERR/NET_ERROR_SUCCESS"},
         RelaySession::State::STOPPED},
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        TestRelay::Options options;
        options.mode = c.mode;
        options.response_status = c.status;
        TestRelay relay(options);
        ASSERT_TRUE(relay.start());

        RecordingSession session(loop_.taskRunner());
        const proto::ConnectionOffer offer = relay.offerFor(sequentialId());
        session.start(offer);
        ASSERT_TRUE(test::runLoopUntil(
            [&]() { return session.events.size() == c.events_before_stop.size(); }));
        test::runLoopFor(kQuietTime);
        EXPECT_EQ(session.events, c.events_before_stop);
        EXPECT_EQ(session.state(), c.state);

        const bool accepted = c.state == RelaySession::State::STARTED;
        session.stop();
        EXPECT_EQ(session.state(), RelaySession::State::STOPPED);
        std::vector<std::string> expected = c.events_before_stop;
        if (accepted)
            expected.push_back(kClosedHere);
        EXPECT_EQ(session.events, expected);
        EXPECT_NE(session.stopTime(), RecordingSession::TimePoint{});
        EXPECT_EQ(session.startTime() != RecordingSession::TimePoint{}, accepted);
        // The registration and the relay's answer, on the session's own connection only.
        EXPECT_EQ(session.bytesSent(), accepted ? offer.request().ByteSizeLong() : 0u);
        EXPECT_EQ(session.bytesReceived() > 0, accepted);

        // Stopped for good: no second end, no new attempt.
        test::LogCapture log;
        session.stop();
        session.start(offer);
        EXPECT_TRUE(log.contains("Client already stopped"));
        EXPECT_TRUE(log.contains("Client already started before"));
        test::runLoopFor(kQuietTime);
        EXPECT_EQ(session.events, expected);
        EXPECT_EQ(relay.registrations().size(), 1u);
    }
}

// A session stopped before the relay answered abandons the attempt: it never takes the channel,
// and nothing of the attempt reaches it afterwards.
TEST_F(RelaySessionTest, StoppedBeforeTheAnswerNeverStarts)
{
    TestRelay relay(TestRelay::Options{});
    ASSERT_TRUE(relay.start());

    RecordingSession session(loop_.taskRunner());
    session.start(relay.offerFor(sequentialId()));
    session.stop();
    test::runLoopFor(kQuietTime);
    EXPECT_EQ(session.state(), RelaySession::State::STOPPED);
    EXPECT_EQ(session.events, std::vector<std::string>{kConnecting});
    EXPECT_EQ(session.bytesSent(), 0u);
}

// The other side ending an accepted connection is heard with the channel's reason; the session
// stays started until stop(), which then reports nothing more.
TEST_F(RelaySessionTest, AConnectionLostIsHeardOnceWithItsReason)
{
    auto relay = std::make_unique<TestRelay>(TestRelay::Options{});
    ASSERT_TRUE(relay->start());
    const std::string relay_text = "127.0.0.1:" + std::to_string(relay->port());

    RecordingSession session(loop_.taskRunner());
    session.start(relay->offerFor(sequentialId()));
    ASSERT_TRUE(
        test::runLoopUntil([&]() { return session.state() == RelaySession::State::STARTED; }));

    test::LogCapture log;
    relay.reset();
    ASSERT_TRUE(test::runLoopUntil([&]() { return session.events.size() == 5; }));
    EXPECT_EQ(session.events.back(),
              "ended CONNECTION_STATE_DISCONNECTED/"
              "NET_ERROR_REMOTE_HOST_CLOSED: relay lost: " +
                  relay_text + " closed the connection");
    EXPECT_TRUE(log.contains("Relay connection " + std::string(kSequentialIdText) + " to " +
                             relay_text + " ended: relay lost"));
    EXPECT_EQ(session.state(), RelaySession::State::STARTED);
    EXPECT_NE(session.stopTime(), RecordingSession::TimePoint{});

    session.stop();
    test::runLoopFor(kQuietTime);
    EXPECT_EQ(session.events.size(), 5u);
}

} // namespace
} // namespace base
