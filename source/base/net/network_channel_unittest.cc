#include "base/net/network_channel.h"

#include "base/message_loop/message_loop.h"
#include "base/net/network_channel_proxy.h"
#include "base/net/test/recording_listener.h"
#include "base/net/test/scripted_server.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/test_proxies.h"
#include "base/net/test/test_relay.h"
#include "base/test/log_capture.h"
#include "base/test/scratch_dir.h"
#include "base/task_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace base {
namespace {

using test::RecordingListener;
using test::TestRelay;

std::string connectionId(char fill)
{
    return std::string(16, fill);
}

ByteArray bytesOf(const std::string& text)
{
    return ByteArray(text.begin(), text.end());
}

TestRelay::Options relayOptions(bool secure, const test::TestCertificates* certificates = nullptr)
{
    TestRelay::Options options;
    if (secure)
    {
        const test::TestCertificates& used =
            certificates ? *certificates : test::trustedRelayCertificates();
        options.cert_file = used.cert_file;
        options.key_file = used.key_file;
    }
    return options;
}

proto::Response parseResponse(const ByteArray& bytes)
{
    proto::Response response;
    EXPECT_TRUE(response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return response;
}

class NetworkChannelTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Certificates (and $ORVINTA_CA_FILE) before the first TLS channel of the process.
        test::trustedRelayCertificates();
        loop_ = std::make_unique<MessageLoop>(MessageLoop::TYPE_ASIO);
    }

    void TearDown() override
    {
        NetworkChannel::setConnectTimeoutForTesting(std::chrono::seconds(30));
        NetworkChannel::setKeepAliveForTesting(std::chrono::seconds(25), std::chrono::seconds(60));
        loop_.reset();
    }

    // Connects both channels and runs the loop until the relay has answered each of them.
    static bool connectBoth(NetworkChannel& first, RecordingListener* first_listener,
                            NetworkChannel& second, RecordingListener* second_listener)
    {
        first.connect(first_listener);
        second.connect(second_listener);
        return test::runLoopUntil([&]() {
            return first_listener->messages.size() == 1 && second_listener->messages.size() == 1;
        });
    }

    // In a child process: connects to a relay whose authority is not trusted, with
    // $ORVINTA_CA_FILE set to |ca_file| (or not set), prints "reason: <end reason>" and exits.
    [[noreturn]] void printUntrustedRelaysReason(const char* ca_file)
    {
        if (ca_file)
            setenv("ORVINTA_CA_FILE", ca_file, 1);
        else
            unsetenv("ORVINTA_CA_FILE");
        TestRelay relay(relayOptions(true, &test::untrustedRelayCertificates()));
        if (!relay.start())
            std::_Exit(2);
        RecordingListener listener;
        std::shared_ptr<NetworkChannel> channel =
            NetworkChannel::create(relay.offerFor(connectionId('u')));
        channel->connect(&listener);
        if (!test::runLoopUntil([&]() { return listener.disconnect_count > 0; }))
            std::_Exit(3);
        std::fprintf(stderr, "reason: %s\n", channel->endReason().c_str());
        std::fflush(stderr);
        std::_Exit(0);
    }

    // Disconnects the channel and runs the loop until its last share is gone.
    static void release(std::shared_ptr<NetworkChannel>& channel)
    {
        std::weak_ptr<NetworkChannel> weak = channel;
        channel->setListener(nullptr);
        channel->disconnect();
        channel.reset();
        EXPECT_TRUE(test::runLoopUntil([&]() { return weak.expired(); }));
    }

    std::unique_ptr<MessageLoop> loop_;
};

TEST(NetworkChannelErrorTest, ErrorToString)
{
    const std::pair<int, const char*> kCases[] = {
        {5, "CONNECTION_REFUSED (5)"},
        {0, "UNKNOWN (0)"},
        {11, "UNKNOWN (11)"},
        {-1, "UNKNOWN (-1)"},
        {1, "SUCCESS (1)"},
        {8, "SOCKET_TIMEOUT (8)"},
        {10, "ADDRESS_NOT_AVAILABLE (10)"},
    };
    for (const auto& [code, text] : kCases)
        EXPECT_EQ(NetworkChannel::errorToString(static_cast<NetworkChannel::ErrorCode>(code)),
                  text);
}

// Two ends with the same id meet through the relay over every way of connecting, exchange
// messages in order (an empty one included), and the end that stays hears the relay close.
TEST_F(NetworkChannelTest, TwoEndsMeetThroughTheRelay)
{
    test::ScratchDir dir;
    TestRelay plain_relay(relayOptions(false));
    TestRelay secure_relay(relayOptions(true));
    ASSERT_TRUE(plain_relay.start());
    ASSERT_TRUE(secure_relay.start());
    auto http_proxy = test::TinyProxy::start(dir.path(), "alice", "secret");
    auto socks_proxy = test::MicroSocks::start(dir.path(), "bob", "pw");
    ASSERT_TRUE(http_proxy && socks_proxy);

    struct Case
    {
        const char* name;
        TestRelay* relay;
        int proxy_type; // -1 for none
        uint16_t proxy_port;
        const char* login;
        const char* password;
    };
    const Case kCases[] = {
        {"plain", &plain_relay, -1, 0, "", ""},
        {"TLS", &secure_relay, -1, 0, "", ""},
        {"TLS through an HTTP proxy", &secure_relay, proto::ProxyInfo::HTTP, http_proxy->port(),
         "alice", "secret"},
        {"TLS through a SOCKS5 proxy", &secure_relay, proto::ProxyInfo::SOCKS, socks_proxy->port(),
         "bob", "pw"},
        {"plain with a DIRECT proxy entry", &plain_relay, proto::ProxyInfo::DIRECT, 1, "", ""},
    };

    char id_fill = 'a';
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        proto::ConnectionOffer offer = c.relay->offerFor(connectionId(id_fill++));
        if (c.proxy_type >= 0)
        {
            proto::ProxyInfo* proxy = offer.mutable_proxy_info();
            proxy->set_type(static_cast<proto::ProxyInfo::Type>(c.proxy_type));
            proxy->set_proxy_address("127.0.0.1");
            proxy->set_proxy_port(c.proxy_port);
            proxy->set_proxy_login(c.login);
            proxy->set_proxy_password(c.password);
        }

        RecordingListener host_listener;
        RecordingListener client_listener;
        std::shared_ptr<NetworkChannel> host = NetworkChannel::create(offer);
        std::shared_ptr<NetworkChannel> client = NetworkChannel::create(offer);
        ASSERT_TRUE(connectBoth(*host, &host_listener, *client, &client_listener))
            << (host_listener.events.empty() ? "" : host_listener.events.back());
        EXPECT_EQ(host_listener.events, (std::vector<std::string>{"connecting", "connected"}));
        EXPECT_EQ(parseResponse(host_listener.messages[0]).status(), proto::Response::OK);
        EXPECT_EQ(parseResponse(client_listener.messages[0]).connection_id(),
                  offer.request().connection_id());

        // Sent before resume: queued until the writer starts.
        host->send(bytesOf("first"));
        host->send(ByteArray());
        host->resume();
        client->resume();
        host->send(bytesOf("third"));
        client->send(bytesOf("reply"));

        ASSERT_TRUE(test::runLoopUntil([&]() {
            return client_listener.messages.size() == 4 && host_listener.messages.size() == 2;
        }));
        EXPECT_EQ(client_listener.messages[1], bytesOf("first"));
        EXPECT_TRUE(client_listener.messages[2].empty());
        EXPECT_EQ(client_listener.messages[3], bytesOf("third"));
        EXPECT_EQ(host_listener.messages[1], bytesOf("reply"));

        // Every message counts, the registration and the relay's answer included.
        const uint64_t registration = offer.request().ByteSizeLong();
        const uint64_t answer = host_listener.messages[0].size();
        EXPECT_TRUE(test::runLoopUntil([&]() {
            return host->bytesSent() == registration + 10 &&
                   client->bytesSent() == registration + 5;
        })) << host->bytesSent()
            << " " << client->bytesSent();
        EXPECT_EQ(host->bytesReceived(), answer + 5);
        EXPECT_EQ(client->bytesReceived(), answer + 10);

        host->disconnect();
        EXPECT_EQ(host_listener.events.back(), "disconnected SUCCESS (1)");
        ASSERT_TRUE(test::runLoopUntil([&]() { return client_listener.disconnect_count > 0; }));
        EXPECT_EQ(client_listener.events.back(), "disconnected REMOTE_HOST_CLOSED (6)");
        // A close, not a loss.
        EXPECT_EQ(client->endReason(), "closed by the peer");
        EXPECT_EQ(host_listener.disconnect_count, 1);
        EXPECT_EQ(client_listener.disconnect_count, 1);

        // The end that left began a normal close; the relay closed the other end.
        std::vector<int> close_codes;
        for (const TestRelay::Registration& registration : c.relay->registrations())
        {
            proto::Request request;
            request.ParseFromString(registration.request);
            if (request.connection_id() == offer.request().connection_id())
                close_codes.push_back(registration.close_code);
        }
        std::sort(close_codes.begin(), close_codes.end());
        EXPECT_EQ(close_codes, (std::vector<int>{-1, 1000}));

        release(host);
        release(client);
    }
}

TEST_F(NetworkChannelTest, MessagesUpTo16MiBPass)
{
    TestRelay relay(relayOptions(false));
    ASSERT_TRUE(relay.start());
    const proto::ConnectionOffer offer = relay.offerFor(connectionId('m'));

    RecordingListener sender_listener;
    RecordingListener receiver_listener;
    std::shared_ptr<NetworkChannel> sender = NetworkChannel::create(offer);
    std::shared_ptr<NetworkChannel> receiver = NetworkChannel::create(offer);
    ASSERT_TRUE(connectBoth(*sender, &sender_listener, *receiver, &receiver_listener));
    sender->resume();
    receiver->resume();

    ByteArray largest(kMaxMessageSize);
    for (size_t i = 0; i < largest.size(); i += 4096)
        largest[i] = static_cast<uint8_t>(i / 4096);
    sender->send(ByteArray(largest));
    ASSERT_TRUE(test::runLoopUntil([&]() { return receiver_listener.messages.size() == 2; }));
    EXPECT_TRUE(receiver_listener.messages[1] == largest);
    EXPECT_EQ(receiver_listener.disconnect_count, 0);

    sender->send(ByteArray(kMaxMessageSize + 1));
    ASSERT_TRUE(test::runLoopUntil([&]() { return receiver_listener.disconnect_count == 1; }));
    EXPECT_EQ(receiver_listener.events.back(), "disconnected UNKNOWN (0)");
    EXPECT_EQ(receiver_listener.messages.size(), 2u);

    release(sender);
    release(receiver);
}

// A relay that never completes a step is given up when the (shortened) limit strikes. The limit
// leaves a loaded machine ample time for the steps the relay does complete.
TEST_F(NetworkChannelTest, SilentRelayHitsTheConnectLimit)
{
    using std::chrono::milliseconds;

    struct Case
    {
        const char* name;
        bool secure;
        bool silent_handshake;
        milliseconds limit;
        std::vector<std::string> events;
    };
    const Case kCases[] = {
        {"silent before the WebSocket handshake",
         false,
         true,
         milliseconds(500),
         {"connecting", "disconnected SOCKET_TIMEOUT (8)"}},
        {"silent during the TLS handshake",
         true,
         true,
         milliseconds(500),
         {"connecting", "disconnected SOCKET_TIMEOUT (8)"}},
        {"no answer to the registration",
         true,
         false,
         milliseconds(3000),
         {"connecting", "connected", "disconnected SOCKET_TIMEOUT (8)"}},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        NetworkChannel::setConnectTimeoutForTesting(c.limit);
        TestRelay::Options options = relayOptions(c.secure);
        options.mode = TestRelay::Mode::SILENT;
        options.silent_handshake = c.silent_handshake;
        TestRelay relay(options);
        ASSERT_TRUE(relay.start());

        RecordingListener listener;
        std::shared_ptr<NetworkChannel> channel =
            NetworkChannel::create(relay.offerFor(connectionId('s')));
        const auto started = std::chrono::steady_clock::now();
        channel->connect(&listener);
        ASSERT_TRUE(test::runLoopUntil([&]() { return listener.disconnect_count > 0; }));
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.limit);
        EXPECT_EQ(listener.events, c.events);
        release(channel);
    }
}

TEST_F(NetworkChannelTest, RelayCertificateIsVerified)
{
    struct Case
    {
        const char* name;
        const test::TestCertificates* certificates;
        bool accepted;
        // Why a refused certificate ended the channel: its subject and what the check found.
        std::string reason;
    };
    const Case kCases[] = {
        {"from the trusted authority", &test::trustedRelayCertificates(), true, ""},
        {"for another name", &test::wrongNameRelayCertificates(), false,
         "TLS verification failed: certificate CN=relay.invalid: not issued for localhost"},
        // The CA file loaded is the trusted authority's, not the relay's.
        {"from an unknown authority", &test::untrustedRelayCertificates(), false,
         "TLS verification failed: certificate CN=localhost: unable to get local issuer "
         "certificate (ORVINTA_CA_FILE \"" +
             test::trustedRelayCertificates().ca_file +
             "\" does not hold the issuer: it must name the certificate of the authority that "
             "issued the relay's)"},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        TestRelay relay(relayOptions(true, c.certificates));
        ASSERT_TRUE(relay.start());

        RecordingListener listener;
        std::shared_ptr<NetworkChannel> channel =
            NetworkChannel::create(relay.offerFor(connectionId('c')));
        channel->connect(&listener);
        ASSERT_TRUE(test::runLoopUntil(
            [&]() { return listener.disconnect_count > 0 || !listener.messages.empty(); }));
        if (c.accepted)
        {
            EXPECT_EQ(listener.events, (std::vector<std::string>{"connecting", "connected"}));
            ASSERT_EQ(relay.registrations().size(), 1u);
            EXPECT_EQ(relay.registrations()[0].sni, "localhost");
        }
        else
        {
            EXPECT_EQ(listener.events,
                      (std::vector<std::string>{"connecting", "disconnected UNKNOWN (0)"}));
            EXPECT_EQ(channel->endReason(), c.reason);
            EXPECT_TRUE(relay.registrations().empty());
        }
        release(channel);
    }
}

// An authority nobody here trusts: the reason says whether the CA file that should have added it
// was set and loaded. The trust store is made once per process, so each case runs in a child.
TEST_F(NetworkChannelTest, AnUnknownIssuerNamesTheCaFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct
    {
        const char* ca_file;
        const char* reason;
    } kCases[] = {
        {nullptr,
         "reason: TLS verification failed: certificate CN=localhost: unable to get local issuer "
         "certificate \\(ORVINTA_CA_FILE is not set, and the system's trust store does not hold "
         "the issuer\\)\n"},
        {"/nonexistent/ca.pem",
         "reason: TLS verification failed: certificate CN=localhost: unable to get local issuer "
         "certificate \\(ORVINTA_CA_FILE \"/nonexistent/ca.pem\" was not loaded: No such file or "
         "directory\\)\n"},
        // Another authority's file, loaded: the fix is the relay's authority.
        {test::trustedRelayCertificates().ca_file.c_str(),
         "reason: TLS verification failed: certificate CN=localhost: unable to get local issuer "
         "certificate \\(ORVINTA_CA_FILE \"[^\"]+\" does not hold the issuer: it must name the "
         "certificate of the authority that issued the relay's\\)\n"},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.ca_file ? c.ca_file : "(not set)");
        EXPECT_EXIT(printUntrustedRelaysReason(c.ca_file), testing::ExitedWithCode(0), c.reason);
    }
}

TEST_F(NetworkChannelTest, HandshakeCarriesTargetHostAndRegistration)
{
    TestRelay relay(relayOptions(false));
    ASSERT_TRUE(relay.start());

    proto::ConnectionOffer with_request = relay.offerFor(connectionId('r'));
    with_request.mutable_request()->set_session_tag("tag");
    with_request.mutable_request()->set_peer_role(proto::Request::VIEWER);
    proto::ConnectionOffer with_path = with_request;
    with_path.set_url_path("/custom/path");
    proto::ConnectionOffer without_request = relay.offerFor("");
    without_request.clear_request();

    struct Case
    {
        const proto::ConnectionOffer* offer;
        const char* target;
        std::string registration;
    };
    const Case kCases[] = {
        {&with_request, "/rm", with_request.request().SerializeAsString()},
        {&with_path, "/custom/path", with_path.request().SerializeAsString()},
        {&without_request, "/rm", ""},
    };

    for (size_t i = 0; i < std::size(kCases); ++i)
    {
        const Case& c = kCases[i];
        RecordingListener listener;
        std::shared_ptr<NetworkChannel> channel = NetworkChannel::create(*c.offer);
        channel->connect(&listener);
        ASSERT_TRUE(test::runLoopUntil([&]() { return !listener.messages.empty(); }));

        const std::vector<TestRelay::Registration> registrations = relay.registrations();
        ASSERT_EQ(registrations.size(), i + 1);
        EXPECT_EQ(registrations.back().target, c.target);
        EXPECT_EQ(registrations.back().host, "127.0.0.1");
        EXPECT_EQ(registrations.back().request, c.registration);
        release(channel);
    }
}

TEST_F(NetworkChannelTest, ConnectFailuresAreMapped)
{
    struct Case
    {
        const char* name;
        std::string host;
        uint16_t port;
        const char* event;
    };
    const test::ClosedPort closed_port;
    const Case kCases[] = {
        {"closed port", "127.0.0.1", closed_port.port(), "disconnected CONNECTION_REFUSED (5)"},
        {"name that does not resolve", "relay.invalid", 443,
         "disconnected SPECIFIED_HOST_NOT_FOUND (7)"},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        proto::ConnectionOffer offer;
        offer.set_server_address(c.host);
        offer.set_server_port(c.port);
        RecordingListener listener;
        test::LogCapture log;
        std::shared_ptr<NetworkChannel> channel = NetworkChannel::create(offer);
        channel->connect(&listener);
        ASSERT_TRUE(test::runLoopUntil([&]() { return listener.disconnect_count > 0; }));
        EXPECT_EQ(listener.events, (std::vector<std::string>{"connecting", c.event}));
        EXPECT_EQ(channel->state(), NetworkChannel::STATE_DISCONNECTED);
        release(channel);
        // The owner reports the failure with its reason: no error record of its own, which a
        // terminal would show beside the owner's line.
        EXPECT_FALSE(std::regex_search(log.text(), std::regex(" E [a-z_]+\\.(cc|h):")))
            << log.text();
    }
}

// A proxy that refuses the credentials is ACCESS_DENIED; one that refuses otherwise, whatever its
// status, is CONNECTION_REFUSED, never the connect limit's SOCKET_TIMEOUT.
TEST_F(NetworkChannelTest, ProxyRefusalsAreMapped)
{
    test::ScratchDir dir;
    TestRelay relay(relayOptions(false));
    ASSERT_TRUE(relay.start());
    auto http_proxy = test::TinyProxy::start(dir.path(), "alice", "secret");
    auto socks_proxy = test::MicroSocks::start(dir.path(), "bob", "pw");
    ASSERT_TRUE(http_proxy && socks_proxy);
    test::ScriptedServer forbidding_proxy([](int fd) {
        test::ScriptedServer::readHeader(fd);
        test::ScriptedServer::writeAll(fd, "HTTP/1.1 403 Forbidden\r\n\r\n");
    });
    test::ScriptedServer odd_proxy([](int fd) {
        test::ScriptedServer::readHeader(fd);
        test::ScriptedServer::writeAll(fd, "HTTP/1.1 999 Whatever\r\n\r\n");
    });

    struct Case
    {
        const char* name;
        proto::ProxyInfo::Type type;
        uint16_t port;
        const char* login;
        const char* password;
        const char* event;
    };
    const Case kCases[] = {
        {"HTTP proxy, wrong password", proto::ProxyInfo::HTTP, http_proxy->port(), "alice", "x",
         "disconnected ACCESS_DENIED (3)"},
        {"HTTP proxy, no credentials", proto::ProxyInfo::HTTP, http_proxy->port(), "", "",
         "disconnected ACCESS_DENIED (3)"},
        {"SOCKS5 proxy, wrong password", proto::ProxyInfo::SOCKS, socks_proxy->port(), "bob", "x",
         "disconnected ACCESS_DENIED (3)"},
        {"HTTP proxy, forbidden", proto::ProxyInfo::HTTP, forbidding_proxy.port(), "", "",
         "disconnected CONNECTION_REFUSED (5)"},
        {"HTTP proxy, unknown status", proto::ProxyInfo::HTTP, odd_proxy.port(), "", "",
         "disconnected CONNECTION_REFUSED (5)"},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        proto::ConnectionOffer offer = relay.offerFor(connectionId('x'));
        proto::ProxyInfo* proxy = offer.mutable_proxy_info();
        proxy->set_type(c.type);
        proxy->set_proxy_address("127.0.0.1");
        proxy->set_proxy_port(c.port);
        proxy->set_proxy_login(c.login);
        proxy->set_proxy_password(c.password);

        RecordingListener listener;
        std::shared_ptr<NetworkChannel> channel = NetworkChannel::create(offer);
        channel->connect(&listener);
        ASSERT_TRUE(test::runLoopUntil([&]() { return listener.disconnect_count > 0; }));
        test::runLoopFor(std::chrono::milliseconds(20));
        EXPECT_EQ(listener.events, (std::vector<std::string>{"connecting", c.event}));
        release(channel);
    }
    EXPECT_TRUE(relay.registrations().empty());
}

TEST_F(NetworkChannelTest, DisconnectWhileConnectingReportsOnce)
{
    // Long enough for the relay to see the connection first on a loaded machine.
    NetworkChannel::setConnectTimeoutForTesting(std::chrono::milliseconds(1500));
    TestRelay::Options options = relayOptions(false);
    options.silent_handshake = true;
    TestRelay relay(options);
    ASSERT_TRUE(relay.start());

    RecordingListener listener;
    std::shared_ptr<NetworkChannel> channel =
        NetworkChannel::create(relay.offerFor(connectionId('d')));

    // Never connected: disconnect does nothing.
    channel->disconnect();
    EXPECT_TRUE(listener.events.empty());

    channel->connect(&listener);
    // Already connecting: a second connect does nothing.
    channel->connect(&listener);
    ASSERT_TRUE(test::runLoopUntil([&]() { return relay.connectionCount() == 1; }));

    channel->disconnect();
    channel->disconnect();
    EXPECT_EQ(listener.events,
              (std::vector<std::string>{"connecting", "disconnected SUCCESS (1)"}));

    // Past the limit, the abandoned sequence still reports nothing and does not revive the channel.
    test::runLoopFor(std::chrono::milliseconds(2000));
    EXPECT_EQ(listener.events.size(), 2u);
    EXPECT_EQ(channel->state(), NetworkChannel::STATE_DISCONNECTED);
    channel->resume();
    release(channel);
}

// The owner may let go of the channel from inside onDisconnected, whatever the state.
TEST_F(NetworkChannelTest, OwnerMayReleaseTheChannelWhenToldItEnded)
{
    TestRelay::Options options = relayOptions(false);
    TestRelay relay(options);
    ASSERT_TRUE(relay.start());
    TestRelay::Options silent_options = relayOptions(false);
    silent_options.silent_handshake = true;
    TestRelay silent_relay(silent_options);
    ASSERT_TRUE(silent_relay.start());

    for (int resumed = 0; resumed < 3; ++resumed)
    {
        SCOPED_TRACE(resumed);
        // 0: still connecting, 1: registered, 2: reading and writing.
        TestRelay& used = resumed == 0 ? silent_relay : relay;
        std::shared_ptr<NetworkChannel> channel =
            NetworkChannel::create(used.offerFor(connectionId('o')));
        std::weak_ptr<NetworkChannel> weak = channel;
        RecordingListener listener;
        listener.on_disconnected = [&](NetworkChannel::ErrorCode) { channel.reset(); };
        channel->connect(&listener);
        if (resumed == 0)
        {
            ASSERT_TRUE(test::runLoopUntil([&]() { return used.connectionCount() > 0; }));
        }
        else
        {
            ASSERT_TRUE(test::runLoopUntil([&]() { return !listener.messages.empty(); }));
            if (resumed == 2)
                channel->resume();
        }

        NetworkChannel* raw = channel.get();
        raw->disconnect();
        EXPECT_EQ(listener.events.back(), "disconnected SUCCESS (1)");
        EXPECT_FALSE(channel);
        EXPECT_TRUE(test::runLoopUntil([&]() { return weak.expired(); }));
    }
}

// A thousand sends from another thread arrive in order, also when sent before resume().
TEST_F(NetworkChannelTest, ProxySendsFromAnotherThreadArriveInOrder)
{
    constexpr int kCount = 1000;
    TestRelay relay(relayOptions(false));
    ASSERT_TRUE(relay.start());
    const proto::ConnectionOffer offer = relay.offerFor(connectionId('p'));

    RecordingListener sender_listener;
    RecordingListener receiver_listener;
    std::shared_ptr<NetworkChannel> sender = NetworkChannel::create(offer);
    std::shared_ptr<NetworkChannel> receiver = NetworkChannel::create(offer);
    ASSERT_TRUE(connectBoth(*sender, &sender_listener, *receiver, &receiver_listener));
    receiver->resume();

    std::shared_ptr<NetworkChannelProxy> proxy = sender->channelProxy();
    std::thread worker([proxy]() {
        for (int i = 0; i < kCount; ++i)
            proxy->send(bytesOf(std::to_string(i)));
    });
    // Half-way through, start the writer.
    test::runLoopUntil([&]() { return false; }, std::chrono::milliseconds(20));
    sender->resume();
    ASSERT_TRUE(
        test::runLoopUntil([&]() { return receiver_listener.messages.size() == kCount + 1; }));
    worker.join();

    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(receiver_listener.messages[i + 1], bytesOf(std::to_string(i)));

    release(sender);
    release(receiver);

    // After the channel is gone the proxy still takes messages without harm.
    proxy->send(bytesOf("late"));
    test::runLoopFor(std::chrono::milliseconds(20));
}

// The keep-alive on the clock of a relay whose idle rule (300 s without a byte from an end) and
// whose session (10 minutes) are both shrunk a hundredfold, as are the channels' intervals. Each
// end that writes nothing pings, so the relay keeps it: both ends quiet, and a viewer that only
// watches while the host sends all the time (it receives, so a rule that pings only after a time
// without received data never pings, and the relay drops it).
TEST_F(NetworkChannelTest, PingsKeepQuietEndsAtTheRelay)
{
    constexpr int kScale = 100;
    constexpr std::chrono::milliseconds kRelayIdleLimit{300000 / kScale};
    constexpr std::chrono::milliseconds kSession{600000 / kScale};
    constexpr std::chrono::milliseconds kFrameInterval{40};
    NetworkChannel::setKeepAliveForTesting(std::chrono::milliseconds(25000 / kScale),
                                           std::chrono::milliseconds(60000 / kScale));
    TestRelay::Options options = relayOptions(false);
    options.idle_timeout = kRelayIdleLimit;
    TestRelay relay(options);
    ASSERT_TRUE(relay.start());

    for (const bool host_sends : {false, true})
    {
        SCOPED_TRACE(host_sends ? "the host sends, the viewer watches" : "both ends quiet");
        const proto::ConnectionOffer offer = relay.offerFor(connectionId(host_sends ? 'v' : 'k'));
        RecordingListener host_listener;
        RecordingListener viewer_listener;
        std::shared_ptr<NetworkChannel> host = NetworkChannel::create(offer);
        std::shared_ptr<NetworkChannel> viewer = NetworkChannel::create(offer);
        ASSERT_TRUE(connectBoth(*host, &host_listener, *viewer, &viewer_listener));
        host->resume();
        viewer->resume();

        size_t sent = 0;
        const auto end = std::chrono::steady_clock::now() + kSession;
        while (std::chrono::steady_clock::now() < end && host_listener.disconnect_count == 0 &&
               viewer_listener.disconnect_count == 0)
        {
            if (host_sends)
            {
                host->send(bytesOf("frame"));
                ++sent;
            }
            test::runLoopFor(kFrameInterval);
        }
        EXPECT_EQ(host_listener.events.back(), "connected") << host->endReason();
        EXPECT_EQ(viewer_listener.events.back(), "connected") << viewer->endReason();

        host->send(bytesOf("still here"));
        ASSERT_TRUE(
            test::runLoopUntil([&]() { return viewer_listener.messages.size() == sent + 2; }));
        EXPECT_EQ(viewer_listener.messages.back(), bytesOf("still here"));
        EXPECT_EQ(viewer->bytesSent(), offer.request().ByteSizeLong());

        release(host);
        release(viewer);
    }
}

// A relay that takes the connection and then neither reads nor answers (frozen, or a path that
// holds the connection without carrying it) ends the channel once nothing has come for the
// receive limit, with words that say so.
TEST_F(NetworkChannelTest, FrozenRelayEndsWithSocketTimeout)
{
    constexpr std::chrono::milliseconds kReceiveLimit{1500};
    NetworkChannel::setKeepAliveForTesting(std::chrono::milliseconds(300), kReceiveLimit);
    TestRelay::Options options = relayOptions(false);
    options.mode = TestRelay::Mode::STALL;
    TestRelay relay(options);
    ASSERT_TRUE(relay.start());

    RecordingListener listener;
    std::shared_ptr<NetworkChannel> channel =
        NetworkChannel::create(relay.offerFor(connectionId('i')));
    channel->connect(&listener);
    ASSERT_TRUE(test::runLoopUntil([&]() { return !listener.messages.empty(); }));
    const auto resumed = std::chrono::steady_clock::now();
    channel->resume();
    ASSERT_TRUE(test::runLoopUntil([&]() { return listener.disconnect_count > 0; }));
    const auto took = std::chrono::steady_clock::now() - resumed;
    EXPECT_EQ(listener.events.back(), "disconnected SOCKET_TIMEOUT (8)");
    EXPECT_EQ(channel->endReason(),
              "relay lost: nothing from " + channel->relayText() + " for 1500 ms");
    EXPECT_GE(took, kReceiveLimit);
    EXPECT_LT(took, kReceiveLimit * 3);
    release(channel);
}

// A disconnect that cuts off a message still being written (the peer reads nothing) closes the
// connection all the same, and the channel is freed: its socket no longer holds it.
TEST_F(NetworkChannelTest, DisconnectDuringAStuckWriteClosesTheConnection)
{
    for (const bool secure : {false, true})
    {
        SCOPED_TRACE(secure ? "TLS" : "plain");
        TestRelay::Options options = relayOptions(secure);
        options.mode = TestRelay::Mode::STALL;
        TestRelay relay(options);
        ASSERT_TRUE(relay.start());
        const proto::ConnectionOffer offer = relay.offerFor(connectionId('w'));

        RecordingListener listener;
        std::shared_ptr<NetworkChannel> channel = NetworkChannel::create(offer);
        channel->connect(&listener);
        ASSERT_TRUE(test::runLoopUntil([&]() { return !listener.messages.empty(); }));
        channel->resume();

        // The writer takes the large message the moment the small one is counted, and the
        // socket's buffers hold only part of it.
        channel->send(bytesOf("small"));
        channel->send(ByteArray(kMaxMessageSize));
        const uint64_t registration = offer.request().ByteSizeLong();
        ASSERT_TRUE(test::runLoopUntil([&]() { return channel->bytesSent() == registration + 5; }));

        // This side's end (a kill order's, say) is no failure: nothing is logged as a warning
        // or an error of the read that the closed socket ends.
        test::LogCapture log;
        std::weak_ptr<NetworkChannel> weak = channel;
        channel->setListener(nullptr);
        channel->disconnect();
        channel.reset();
        EXPECT_TRUE(test::runLoopUntil([&]() { return weak.expired(); }))
            << "the socket is still open, and the read waiting on it holds the channel";
        EXPECT_FALSE(std::regex_search(log.text(), std::regex(" [WE] [a-z_]+\\.(cc|h):")))
            << log.text();
    }
}

// A relay that streams its answer to the registration, one byte per frame and without end, gets
// no further than the answer's size limit, or than the connect limit when it streams slowly.
TEST_F(NetworkChannelTest, StreamedAnswerEndsTheConnectSequence)
{
    using std::chrono::milliseconds;

    struct Case
    {
        const char* name;
        milliseconds interval;
        milliseconds limit;
        std::string last_event;
    };
    const Case kCases[] = {
        // The limit is far away: only the size of the answer can end it.
        {"as fast as it goes", milliseconds(0), milliseconds(120000), "disconnected UNKNOWN (0)"},
        {"a fragment every 20 ms", milliseconds(20), milliseconds(1500),
         "disconnected SOCKET_TIMEOUT (8)"},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        NetworkChannel::setConnectTimeoutForTesting(c.limit);
        TestRelay::Options options = relayOptions(false);
        options.mode = TestRelay::Mode::STREAM_FRAGMENTS;
        options.stream_interval = c.interval;
        TestRelay relay(options);
        ASSERT_TRUE(relay.start());

        RecordingListener listener;
        std::shared_ptr<NetworkChannel> channel =
            NetworkChannel::create(relay.offerFor(connectionId('f')));
        const auto started = std::chrono::steady_clock::now();
        channel->connect(&listener);
        ASSERT_TRUE(test::runLoopUntil([&]() { return listener.disconnect_count > 0; },
                                       std::chrono::seconds(60)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + std::chrono::seconds(5));
        EXPECT_EQ(listener.events,
                  (std::vector<std::string>{"connecting", "connected", c.last_event}));
        EXPECT_TRUE(listener.messages.empty());
        relay.stop();
        release(channel);
    }
}

// A relay that streams messages without pause keeps the channel's socket busy at all times; the
// loop still runs its posted and delayed tasks between the messages.
TEST_F(NetworkChannelTest, StreamingRelayDoesNotStarveTheLoop)
{
    TestRelay::Options options = relayOptions(false);
    options.mode = TestRelay::Mode::STREAM_MESSAGES;
    TestRelay relay(options);
    ASSERT_TRUE(relay.start());

    RecordingListener listener;
    size_t received = 0;
    listener.on_message = [&](const ByteArray&) {
        ++received;
        listener.messages.clear();
    };
    std::shared_ptr<NetworkChannel> channel =
        NetworkChannel::create(relay.offerFor(connectionId('t')));
    channel->connect(&listener);
    ASSERT_TRUE(test::runLoopUntil([&]() { return received == 1; }));

    // Should the loop never come back, the relay stops streaming after a while, so the test ends
    // (and fails) instead of hanging.
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    std::thread watchdog([&]() {
        std::unique_lock hold(lock);
        if (!changed.wait_for(hold, std::chrono::seconds(20), [&]() { return finished; }))
            relay.stop();
    });

    bool posted_ran = false;
    bool delayed_ran = false;
    std::shared_ptr<TaskRunner> runner = loop_->taskRunner();
    const auto started = std::chrono::steady_clock::now();
    channel->resume();
    runner->postTask([&]() { posted_ran = true; });
    runner->postDelayedTask([&]() { delayed_ran = true; }, std::chrono::milliseconds(20));
    EXPECT_TRUE(test::runLoopUntil([&]() { return posted_ran && delayed_ran; }));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(test::runLoopUntil([&]() { return received > 1000; }));

    {
        std::scoped_lock hold(lock);
        finished = true;
    }
    changed.notify_all();
    watchdog.join();

    EXPECT_LT(elapsed, std::chrono::seconds(5));
    relay.stop();
    release(channel);
}

} // namespace
} // namespace base
