/*
 * Runs PeerManager against test relays on a real message loop and checks what reaches its
 * delegate. RecordingDelegate stores reports, answers and channels; the tests pump the loop until
 * the expected number has arrived, then compare. Covered are the report sequence for each kind of
 * answer, two managers meeting through one relay with and without proxies, and silence after a
 * manager is destroyed. Channels handed over belong to the delegate, so tests that receive them
 * release them while the loop still runs.
 */
#include "base/peer/peer_manager.h"

#include "base/message_loop/message_loop.h"
#include "base/net/test/recording_listener.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/test_proxies.h"
#include "base/net/test/test_relay.h"
#include "base/test/scratch_dir.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using test::sequentialId;
using test::TestRelay;

// What the desktop application would see, as "STATE/ERROR" texts.
class RecordingDelegate : public PeerManager::Delegate
{
public:
    // Joins the names of state and error with a slash, for example
    // "CONNECTION_STATE_CONNECTED/NET_ERROR_SUCCESS". The reason text is not recorded, so these
    // tests do not depend on its wording.
    void onConnectionState(const proto::ServerConnectionState& state) override
    {
        reports.push_back(proto::ConnectionState_Name(state.state()) + "/" +
                          proto::NetError_Name(state.error()));
        // Grows in step with reports: ids[i] is the id carried by reports[i].
        ids.push_back(state.id());
    }

    // Keeps the channel whatever the answer says, refusals included, so releaseChannels() has to
    // close it later.
    void onServerResponse(std::shared_ptr<NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) override
    {
        responses.push_back(response);
        offers.push_back(offer);
        channels.push_back(std::move(channel));
    }

    // Disconnects every channel taken over and waits until they are gone.
    void releaseChannels()
    {
        // Weak pointers show when a channel is really gone: a closing channel can hold a share of
        // itself after the delegate has dropped its own.
        std::vector<std::weak_ptr<NetworkChannel>> weak;
        for (auto& channel : channels)
        {
            weak.push_back(channel);
            channel->setListener(nullptr);
            channel->disconnect();
        }
        // The delegate's shares must go before the wait, or no weak pointer could expire and the
        // wait would fail.
        channels.clear();
        EXPECT_TRUE(test::runLoopUntil([&]() {
            for (const auto& w : weak)
                if (!w.expired())
                    return false;
            return true;
        }));
    }

    std::vector<std::string> reports;
    std::vector<std::string> ids;
    std::vector<proto::Response> responses;
    std::vector<proto::ConnectionOffer> offers;
    std::vector<std::shared_ptr<NetworkChannel>> channels;
};

// Gives each test a fresh ASIO loop, whose task runner the managers use and which the tests pump
// by hand on the test thread.
class PeerManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The TLS context is built once per process and reads its CA file at that moment, so the
        // certificates are prepared before any test can open a secure channel.
        test::trustedRelayCertificates();
        loop_ = std::make_unique<MessageLoop>(MessageLoop::TYPE_ASIO);
    }

    void TearDown() override
    {
        // The limit is set through a static call and outlives a test;
        // DestroyingTheManagerSilencesItsPeers lowers it to 1500 ms, which later tests must not
        // inherit.
        NetworkChannel::setConnectTimeoutForTesting(std::chrono::seconds(30));
        loop_.reset();
    }

    std::unique_ptr<MessageLoop> loop_;
};

// Every attempt ends with exactly one final report, and the finished peer is freed.
TEST_F(PeerManagerTest, ReportsOneSequencePerAnswer)
{
    // One relay behaviour with the full list of reports it must cause, in order.
    struct Case
    {
        const char* name;
        TestRelay::Mode mode;
        // The code the relay puts into its error; -1 stands for none. ANSWER_ERR with -1 therefore
        // takes the branch of reportForResponse() that leaves the error at NET_ERROR_SUCCESS.
        int error_code;
        std::vector<std::string> reports;
        // How many answers reach onServerResponse(): 1 for a parsed answer, even a refusal, and 0
        // when the attempt ends in DISCONNECTED.
        size_t responses;
    };
    const std::string kConnecting = "CONNECTION_STATE_CONNECTING/NET_ERROR_SUCCESS";
    const std::string kConnected = "CONNECTION_STATE_CONNECTED/NET_ERROR_SUCCESS";
    const Case kCases[] = {
        {"OK",
         TestRelay::Mode::ANSWER_OK,
         -1,
         {kConnecting, kConnected, "CONNECTION_STATE_RESPONSE_OK/NET_ERROR_SUCCESS"},
         1},
        {"ERR without an error",
         TestRelay::Mode::ANSWER_ERR,
         -1,
         {kConnecting, kConnected, "CONNECTION_STATE_RESPONSE_ERR/NET_ERROR_SUCCESS"},
         1},
        {"ERR TIMEOUT",
         TestRelay::Mode::ANSWER_ERR,
         proto::Response::Error::TIMEOUT,
         {kConnecting, kConnected, "CONNECTION_STATE_RESPONSE_ERR/NET_ERROR_CONNECTION_REFUSED"},
         1},
        {"ERR INCOMPATIBLE",
         TestRelay::Mode::ANSWER_ERR,
         proto::Response::Error::INCOMPATIBLE,
         {kConnecting, kConnected, "CONNECTION_STATE_RESPONSE_ERR/NET_ERROR_INVALID_PROTOCOL"},
         1},
        {"ERR UNKNOWN",
         TestRelay::Mode::ANSWER_ERR,
         proto::Response::Error::UNKNOWN,
         {kConnecting, kConnected, "CONNECTION_STATE_RESPONSE_ERR/NET_ERROR_UNKNOWN"},
         1},
        {"garbage",
         TestRelay::Mode::ANSWER_GARBAGE,
         -1,
         {kConnecting, kConnected, "CONNECTION_STATE_DISCONNECTED/NET_ERROR_INVALID_PROTOCOL"},
         0},
        {"connection dropped",
         TestRelay::Mode::DROP,
         -1,
         {kConnecting, kConnected, "CONNECTION_STATE_DISCONNECTED/NET_ERROR_REMOTE_HOST_CLOSED"},
         0},
        {"WebSocket closed",
         TestRelay::Mode::CLOSE,
         -1,
         {kConnecting, kConnected, "CONNECTION_STATE_DISCONNECTED/NET_ERROR_REMOTE_HOST_CLOSED"},
         0},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        TestRelay::Options options;
        options.mode = c.mode;
        options.error_code = c.error_code;
        TestRelay relay(options);
        ASSERT_TRUE(relay.start());

        // Declared before the manager and so destroyed after it, as the manager needs its delegate
        // for its whole life.
        RecordingDelegate delegate;
        PeerManager manager(loop_->taskRunner(), &delegate);
        manager.addPeer(relay.offerFor(sequentialId()));
        // Waiting for the count alone is enough for the answer too: the peer sends the last report
        // and hands the channel over within one callback.
        ASSERT_TRUE(
            test::runLoopUntil([&]() { return delegate.reports.size() == c.reports.size(); }));
        // Nothing follows the final report, and the peer is gone from the manager.
        test::runLoopFor(std::chrono::milliseconds(100));
        EXPECT_EQ(delegate.reports, c.reports);
        EXPECT_EQ(delegate.responses.size(), c.responses);
        EXPECT_EQ(manager.peerCount(), 0u);
        // The id has to be the same in each report, in text form: sixteen bytes 00 to 0f, grouped
        // 4-2-2-2-6.
        for (const std::string& id : delegate.ids)
            EXPECT_EQ(id, "00010203-0405-0607-0809-0a0b0c0d0e0f");
        if (c.responses)
        {
            // The answer and the offer must be those of this attempt; the port shows that the
            // offer came through the hand-over unchanged.
            EXPECT_EQ(delegate.responses[0].connection_id(), sequentialId());
            EXPECT_EQ(delegate.offers[0].server_port(), relay.port());
        }
        delegate.releaseChannels();
    }

    // A relay that is not there.
    RecordingDelegate delegate;
    PeerManager manager(loop_->taskRunner(), &delegate);
    proto::ConnectionOffer offer;
    offer.set_server_address("127.0.0.1");
    // Stays in scope to the end of the test, past the connection attempt that uses its port.
    const test::ClosedPort closed_port;
    offer.set_server_port(closed_port.port());
    manager.addPeer(offer);
    // Two reports instead of three: a refused TCP connection goes from CONNECTING straight to
    // DISCONNECTED, without CONNECTED.
    ASSERT_TRUE(test::runLoopUntil([&]() { return delegate.reports.size() == 2; }));
    test::runLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(delegate.reports, (std::vector<std::string>{
                                    "CONNECTION_STATE_CONNECTING/NET_ERROR_SUCCESS",
                                    "CONNECTION_STATE_DISCONNECTED/NET_ERROR_CONNECTION_REFUSED"}));
    EXPECT_EQ(manager.peerCount(), 0u);
}

// Host and viewer each get the offer from their own manager, meet through the relay and talk.
TEST_F(PeerManagerTest, BothEndsOfAnOfferMeet)
{
    // Declared first so that it outlives the proxies started in it.
    test::ScratchDir dir;
    TestRelay plain_relay(TestRelay::Options{});
    TestRelay::Options secure_options;
    secure_options.cert_file = test::trustedRelayCertificates().cert_file;
    secure_options.key_file = test::trustedRelayCertificates().key_file;
    TestRelay secure_relay(secure_options);
    ASSERT_TRUE(plain_relay.start() && secure_relay.start());
    auto http_proxy = test::TinyProxy::start(dir.path());
    auto socks_proxy = test::MicroSocks::start(dir.path());
    ASSERT_TRUE(http_proxy && socks_proxy);

    // A way to reach a relay; proxy_type -1 means a direct connection, and proxy_port is then not
    // read.
    struct Case
    {
        const char* name;
        TestRelay* relay;
        int proxy_type;
        uint16_t proxy_port;
    };
    const Case kCases[] = {
        {"plain", &plain_relay, -1, 0},
        {"TLS", &secure_relay, -1, 0},
        {"TLS through an HTTP proxy", &secure_relay, proto::ProxyInfo::HTTP, http_proxy->port()},
        {"TLS through a SOCKS5 proxy", &secure_relay, proto::ProxyInfo::SOCKS, socks_proxy->port()},
    };

    char fill = 'A';
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own id, sixteen times 'A', then 'B', 'C' and 'D', because three of
        // the four cases share secure_relay and must not be paired with an earlier one.
        proto::ConnectionOffer offer = c.relay->offerFor(std::string(16, fill++));
        if (c.proxy_type >= 0)
        {
            offer.mutable_proxy_info()->set_type(static_cast<proto::ProxyInfo::Type>(c.proxy_type));
            offer.mutable_proxy_info()->set_proxy_address("127.0.0.1");
            offer.mutable_proxy_info()->set_proxy_port(c.proxy_port);
        }

        RecordingDelegate host_delegate;
        RecordingDelegate viewer_delegate;
        PeerManager host_manager(loop_->taskRunner(), &host_delegate);
        PeerManager viewer_manager(loop_->taskRunner(), &viewer_delegate);
        // Both managers get the same offer, and with it the same connection id, by which the relay
        // can tell that the two ends belong together.
        host_manager.addPeer(offer);
        viewer_manager.addPeer(offer);
        // A channel is recorded only at the hand-over, so one on each side means that both
        // registrations were answered.
        ASSERT_TRUE(test::runLoopUntil([&]() {
            return host_delegate.channels.size() == 1 && viewer_delegate.channels.size() == 1;
        }));
        EXPECT_EQ(host_delegate.responses[0].status(), proto::Response::OK);

        test::RecordingListener host_listener;
        test::RecordingListener viewer_listener;
        // The peer detached itself before the hand-over. The listener is set before resume(), so
        // that a message delivered from then on is recorded.
        host_delegate.channels[0]->setListener(&host_listener);
        host_delegate.channels[0]->resume();
        viewer_delegate.channels[0]->setListener(&viewer_listener);
        viewer_delegate.channels[0]->resume();
        // The two payloads differ in length and content, so a relay that echoed a message to its
        // sender would fail the comparisons below.
        host_delegate.channels[0]->send(ByteArray{1, 2, 3});
        viewer_delegate.channels[0]->send(ByteArray{4, 5});
        ASSERT_TRUE(test::runLoopUntil([&]() {
            return host_listener.messages.size() == 1 && viewer_listener.messages.size() == 1;
        }));
        EXPECT_EQ(viewer_listener.messages[0], (ByteArray{1, 2, 3}));
        EXPECT_EQ(host_listener.messages[0], (ByteArray{4, 5}));

        // Done inside the loop body, while both managers and the message loop are alive, so no
        // channel of this case runs on into the next.
        host_delegate.releaseChannels();
        viewer_delegate.releaseChannels();
    }
}

TEST_F(PeerManagerTest, DestroyingTheManagerSilencesItsPeers)
{
    // Long enough for the relay to see both connections first on a loaded machine.
    NetworkChannel::setConnectTimeoutForTesting(std::chrono::milliseconds(1500));
    TestRelay::Options options;
    // The peers stay between CONNECTING and CONNECTED: the relay accepts the connection but does
    // not complete the handshake, which leaves only the connect timeout to end the attempt.
    options.silent_handshake = true;
    TestRelay relay(options);
    ASSERT_TRUE(relay.start());

    // Lives outside the inner block so that it can still record a report made after the manager is
    // gone.
    RecordingDelegate delegate;
    {
        PeerManager manager(loop_->taskRunner(), &delegate);
        manager.addPeer(relay.offerFor(sequentialId()));
        // The same id a second time: addPeer() does not look for duplicates, so both attempts run
        // and count.
        manager.addPeer(relay.offerFor(sequentialId()));
        // Waits until the relay has seen both connections, so the manager is destroyed with two
        // attempts truly in progress rather than not yet started.
        ASSERT_TRUE(test::runLoopUntil([&]() { return relay.connectionCount() == 2; }));
        EXPECT_EQ(manager.peerCount(), 2u);
    }
    // Past the limit: the abandoned channels still report nothing.
    test::runLoopFor(std::chrono::milliseconds(2000));
    // The loop ran for 2000 ms after the manager's end, past the 1500 ms limit, so a peer still
    // attached would have added a DISCONNECTED report and made this 3 or 4.
    EXPECT_EQ(delegate.reports.size(), 2u) << "only the two CONNECTING reports";
}

} // namespace
} // namespace base
