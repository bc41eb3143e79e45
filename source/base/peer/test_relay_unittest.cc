#include "base/net/test/test_relay.h"

#include "base/message_loop/message_loop.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/peer/peer_manager.h"
#include "base/test/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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

class RecordingDelegate : public PeerManager::Delegate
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

        RecordingDelegate delegate;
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

} // namespace
} // namespace base
