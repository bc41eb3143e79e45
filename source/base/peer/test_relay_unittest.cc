#include "base/net/test/test_relay.h"

#include "base/message_loop/message_loop.h"
#include "base/net/test/recording_listener.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/peer/peer_manager.h"
#include "base/test/scratch_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace base {
namespace {

// The port the relay program printed, or 0 when it did not start within the time-out.
uint16_t waitForListeningLine(const std::string& log_file)
{
    uint16_t port = 0;
    test::runLoopUntil(
        [&]() {
            std::ifstream file(log_file);
            std::string word1, word2;
            unsigned value = 0;
            if (file >> word1 >> word2 >> value && word1 == "listening" && word2 == "on")
                port = static_cast<uint16_t>(value);
            return port != 0;
        },
        std::chrono::seconds(20));
    return port;
}

class StateRecordingDelegate : public PeerManager::Delegate
{
public:
    void onConnectionState(const proto::ServerConnectionState& state) override
    {
        reports.push_back(proto::ConnectionState_Name(state.state()) + "/" +
                          proto::NetError_Name(state.error()));
    }
    void onServerResponse(std::shared_ptr<NetworkChannel> channel, const proto::ConnectionOffer&,
                          const proto::Response&) override
    {
        channel->disconnect();
    }

    std::vector<std::string> reports;
};

// The relay as a program of its own, as the demo and end-to-end tests start it.
TEST(TestRelayProgramTest, ServesWithItsCommandLine)
{
    const test::TestCertificates& certificates = test::trustedRelayCertificates();
    MessageLoop loop(MessageLoop::TYPE_ASIO);
    test::ScratchDir dir;

    struct Case
    {
        std::vector<std::string> args;
        bool tls;
        const char* final_report;
    };
    const Case kCases[] = {
        {{"--mode=ok"}, false, "CONNECTION_STATE_RESPONSE_OK/NET_ERROR_SUCCESS"},
        {{"--mode=err", "--error-code=1"},
         false,
         "CONNECTION_STATE_RESPONSE_ERR/NET_ERROR_INVALID_PROTOCOL"},
        {{"--cert=" + certificates.cert_file, "--key=" + certificates.key_file},
         true,
         "CONNECTION_STATE_RESPONSE_OK/NET_ERROR_SUCCESS"},
    };

    int index = 0;
    for (const Case& c : kCases)
    {
        const std::string log_file = dir.file("relay-" + std::to_string(index++) + ".log");
        std::vector<std::string> argv = {ORVINTA_TEST_RELAY_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto relay = test::TestProcess::start(argv, log_file);
        ASSERT_TRUE(relay);
        const uint16_t port = waitForListeningLine(log_file);
        ASSERT_NE(port, 0);

        proto::ConnectionOffer offer;
        offer.set_server_address(c.tls ? "localhost" : "127.0.0.1");
        offer.set_server_port(port);
        offer.mutable_request()->set_connection_id(std::string(16, 'x'));
        if (!c.tls)
            offer.set_use_tls(false);

        StateRecordingDelegate delegate;
        PeerManager manager(loop.taskRunner(), &delegate);
        manager.addPeer(offer);
        ASSERT_TRUE(test::runLoopUntil([&]() { return delegate.reports.size() == 3; }));
        EXPECT_EQ(delegate.reports.back(), c.final_report);
        test::runLoopFor(std::chrono::milliseconds(50));
    }

    // A switch it does not know: usage and exit code 2.
    auto refused = test::TestProcess::start({ORVINTA_TEST_RELAY_PATH, "--mode=sometimes"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->waitForExit(std::chrono::seconds(20)), 2);
}

// The sanitizers need descriptors of their own and report false errors when none are left, so
// tests that use up the descriptors run in a build without them (scripts/test.sh builds one for
// the tests named "DescriptorExhaustion").
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connectTcp(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the other end has closed |fd| (end of stream or reset), within |timeout|.
bool closedByPeer(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry = {fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
        if (received <= 0)
            return true;
    }
}

// The relay is also the demo's, reachable by anyone: it must outlast clients that connect and
// never register, or register and then only take its memory.
class TestRelayLimitsTest : public testing::Test
{
protected:
    // Disconnects the channel and runs the loop until its last share is gone.
    static void release(std::shared_ptr<NetworkChannel>& channel)
    {
        std::weak_ptr<NetworkChannel> weak = channel;
        channel->setListener(nullptr);
        channel->disconnect();
        channel.reset();
        EXPECT_TRUE(test::runLoopUntil([&]() { return weak.expired(); }));
    }

    MessageLoop loop_{MessageLoop::TYPE_ASIO};
};

// Connections that stop before registering, silent or in the middle of the handshake, are closed
// at the handshake limit.
TEST_F(TestRelayLimitsTest, UnregisteredConnectionsAreClosed)
{
    test::TestRelay::Options options;
    options.handshake_timeout = std::chrono::milliseconds(300);
    test::TestRelay relay(options);
    ASSERT_TRUE(relay.start());

    const std::string partial_request = "GET /rm HTTP/1.1\r\nHost: relay\r\n";
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i)
    {
        clients.push_back(connectTcp(relay.port()));
        ASSERT_GE(clients.back(), 0);
        if (i % 2)
        {
            ASSERT_EQ(::send(clients.back(), partial_request.data(), partial_request.size(),
                             MSG_NOSIGNAL),
                      static_cast<ssize_t>(partial_request.size()));
        }
    }
    for (int fd : clients)
    {
        EXPECT_TRUE(closedByPeer(fd, std::chrono::seconds(10)));
        ::close(fd);
    }
}

// A registered end that sends nothing, not even a ping, is closed at the idle limit.
TEST_F(TestRelayLimitsTest, QuietRegisteredEndIsClosed)
{
    test::TestRelay::Options options;
    options.idle_timeout = std::chrono::milliseconds(500);
    test::TestRelay relay(options);
    ASSERT_TRUE(relay.start());

    test::RecordingListener listener;
    std::shared_ptr<NetworkChannel> channel =
        NetworkChannel::create(relay.offerFor(std::string(16, 'q')));
    channel->connect(&listener);
    ASSERT_TRUE(test::runLoopUntil([&]() { return listener.messages.size() == 1; }));
    channel->resume();
    EXPECT_TRUE(test::runLoopUntil([&]() { return listener.disconnect_count > 0; }));
    release(channel);
}

// The bytes that wait for one end are capped, for a partner that never comes and for an end
// that does not read; the relay closes the connection that would pass the cap.
TEST_F(TestRelayLimitsTest, QueuedBytesAreCapped)
{
    constexpr size_t kCap = 4 * 1024 * 1024;
    constexpr size_t kMessage = 1024 * 1024;

    for (bool with_partner : {false, true})
    {
        SCOPED_TRACE(with_partner ? "a partner that does not read" : "no partner");
        test::TestRelay::Options options;
        options.max_queued_bytes = kCap;
        test::TestRelay relay(options);
        ASSERT_TRUE(relay.start());
        const proto::ConnectionOffer offer = relay.offerFor(std::string(16, 'p'));

        test::RecordingListener partner_listener;
        std::shared_ptr<NetworkChannel> partner;
        if (with_partner)
        {
            // Registered, then never reading.
            partner = NetworkChannel::create(offer);
            partner->connect(&partner_listener);
            ASSERT_TRUE(test::runLoopUntil([&]() { return partner_listener.messages.size() == 1; }));
        }

        test::RecordingListener listener;
        std::shared_ptr<NetworkChannel> sender = NetworkChannel::create(offer);
        sender->connect(&listener);
        ASSERT_TRUE(test::runLoopUntil([&]() { return listener.messages.size() == 1; }));
        sender->resume();
        for (size_t sent = 0; sent < 16 * kCap; sent += kMessage)
            sender->send(ByteArray(kMessage, 0x33));

        EXPECT_TRUE(test::runLoopUntil([&]() { return listener.disconnect_count > 0; }));
        relay.stop();
        release(sender);
        if (partner)
            release(partner);
    }
}

// At the descriptor limit a failed accept is tried again after a pause, not at once and for
// ever; the relay serves again when descriptors are free.
TEST_F(TestRelayLimitsTest, DescriptorExhaustionDoesNotSpinTheAcceptLoop)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers abort falsely without free descriptors";

    test::TestRelay relay(test::TestRelay::Options{});
    ASSERT_TRUE(relay.start());

    // Made before the descriptors run out; connected after, so its connection waits in the queue.
    int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    std::vector<int> hoard;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        hoard.push_back(fd);
    sockaddr_in address = loopback(relay.port());
    const int connected =
        ::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof(address));

    // The relay's processor time over a fixed span is what is measured, not a wait for an event.
    rusage before;
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rusage after;
    ::getrusage(RUSAGE_SELF, &after);
    for (int fd : hoard)
        ::close(fd);
    ASSERT_EQ(connected, 0);

    auto micros = [](const timeval& value) {
        return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
    };
    const auto busy = (micros(after.ru_utime) + micros(after.ru_stime)) -
                      (micros(before.ru_utime) + micros(before.ru_stime));
    EXPECT_LT(busy, std::chrono::milliseconds(100));

    test::RecordingListener listener;
    std::shared_ptr<NetworkChannel> channel =
        NetworkChannel::create(relay.offerFor(std::string(16, 'e')));
    channel->connect(&listener);
    EXPECT_TRUE(test::runLoopUntil([&]() { return listener.messages.size() == 1; }));
    release(channel);
    ::close(waiting);
}

} // namespace
} // namespace base
