// Viewer sessions on their relay connections: a real Pallik process ordered by the fake
// application, connecting to the TLS test relay.

#include "client/test/fake_application.h"

#include "base/message_loop/message_loop.h"
#include "base/test/test_certificates.h"
#include "base/net/test/test_relay.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "base/net/connection_id.h"

#include "base/test/test_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>

namespace client {
namespace {

using base::test::TestRelay;
using proto::internal::ClientSessionControl;
using test::FakeApplication;

const std::string kConnecting = "CONNECTION_STATE_CONNECTING NET_ERROR_SUCCESS";
const std::string kConnected = "CONNECTION_STATE_CONNECTED NET_ERROR_SUCCESS";
const std::string kResponseOk = "CONNECTION_STATE_RESPONSE_OK NET_ERROR_SUCCESS";
const std::string kStopped = "CONNECTION_STATE_DISCONNECTED NET_ERROR_SUCCESS";

// The relay's answer to a registration: the 16-byte id and status OK, which is not written.
constexpr uint64_t kResponseOkSize = 18;

std::string connectionIdFrom(uint8_t first)
{
    std::string id;
    for (int i = 0; i < 16; ++i)
        id += static_cast<char>(first + i);
    return id;
}

std::string state(int session_type, const std::string& text)
{
    return "state " + std::to_string(session_type) + " " + text;
}

class ClientTest : public testing::Test
{
protected:
    void SetUp() override
    {
        relay_ = base::test::startTlsRelay(relayOptions());
        ASSERT_TRUE(relay_);
        ASSERT_TRUE(app_.start(appOptions()));
        ASSERT_TRUE(app_.waitForConnection());
    }

    void TearDown() override
    {
        app_.closePipe();
        EXPECT_EQ(app_.waitForExit(FakeApplication::kDefaultTimeout), 0);
    }

    virtual TestRelay::Options relayOptions() { return TestRelay::Options(); }
    virtual FakeApplication::Options appOptions() { return FakeApplication::Options(); }

    proto::ConnectionOffer desktopOffer(const std::string& connection_id)
    {
        proto::ConnectionOffer offer = relay_->offerFor(connection_id);
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        return offer;
    }

    // The next |count| messages as texts; their connection ids go to |ids| when given.
    std::vector<std::string> nextMessages(size_t count, std::vector<std::string>* ids = nullptr)
    {
        std::vector<std::string> texts;
        while (texts.size() < count)
        {
            std::optional<proto::internal::ClientSessionToApp> message = app_.waitForMessage();
            if (!message)
                break;
            texts.push_back(test::describe(*message));
            if (message->common().has_session_statistics())
                statistics_ = message->common().session_statistics();
            if (ids && message->common().has_client_session_state())
                ids->push_back(
                    message->common().client_session_state().server_connection_state().id());
        }
        return texts;
    }

    std::vector<proto::Request> registeredRequests() const
    {
        std::vector<proto::Request> requests;
        for (const TestRelay::Registration& registration : relay_->registrations())
        {
            requests.emplace_back();
            requests.back().ParseFromString(registration.request);
        }
        return requests;
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<TestRelay> relay_;
    FakeApplication app_;
    proto::internal::SessionStatistics statistics_;
};

// The desktop manager connects on the application's offer, reports each step of its connection,
// and on the destroy order reports the end of it once, then the figures of the moment it stopped.
TEST_F(ClientTest, DesktopManagerConnectsAndStops)
{
    const std::string id = connectionIdFrom(0x00);
    const proto::ConnectionOffer offer = desktopOffer(id);

    // Refused before the session exists, accepted after.
    app_.sendOffer(offer);
    app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
    app_.sendOffer(offer);

    std::vector<std::string> ids;
    EXPECT_EQ(nextMessages(3, &ids),
              (std::vector<std::string>{state(1, kConnecting), state(1, kConnected),
                                        state(1, kResponseOk)}));
    for (const std::string& reported : ids)
        EXPECT_EQ(reported, "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_TRUE(
        app_.waitForLog("Server response for connection id: "
                        "00010203-0405-0607-0809-0a0b0c0d0e0f with status: OK"));

    // A started session refuses a second offer and keeps its connection.
    app_.sendOffer(offer);
    EXPECT_TRUE(app_.waitForLog("] Client already started before"));
    EXPECT_EQ(relay_->registrations().size(), 1u);

    app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
    ids.clear();
    EXPECT_EQ(nextMessages(2, &ids), (std::vector<std::string>{state(1, kStopped), "statistics"}));
    EXPECT_EQ(ids, std::vector<std::string>{"00010203-0405-0607-0809-0a0b0c0d0e0f"});
    EXPECT_EQ(statistics_.bytes_sent(), offer.request().ByteSizeLong());
    EXPECT_EQ(statistics_.bytes_received(), kResponseOkSize);
    EXPECT_NE(app_.logText().find("Connection terminated: SUCCESS (1)"), std::string::npos);

    // The destroyed session reported nothing more: the next order's answer comes first.
    app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"statistics"});
    EXPECT_EQ(statistics_.ByteSizeLong(), 0u);

    // The client closed its end normally.
    EXPECT_TRUE(base::test::runLoopUntil(
        [&]() { return relay_->registrations().front().close_code == 1000; }));
}

// A relay that refuses, drops or closes the registration ends the attempt with one final report;
// the stopped session refuses further offers and reports nothing on the destroy order.
TEST_F(ClientTest, RelayRefusalsEndTheAttempt)
{
    const struct
    {
        const char* what;
        TestRelay::Mode mode;
        std::string final_report;
        const char* log_line;
    } kCases[] = {
        {"ERR", TestRelay::Mode::ANSWER_ERR, "CONNECTION_STATE_RESPONSE_ERR NET_ERROR_SUCCESS",
         "with status: ERR"},
        {"connection dropped", TestRelay::Mode::DROP,
         "CONNECTION_STATE_DISCONNECTED NET_ERROR_REMOTE_HOST_CLOSED", nullptr},
        {"WebSocket closed", TestRelay::Mode::CLOSE,
         "CONNECTION_STATE_DISCONNECTED NET_ERROR_REMOTE_HOST_CLOSED", nullptr},
    };

    uint8_t first = 0x10;
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        relay_->setMode(c.mode);

        app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
        app_.sendOffer(desktopOffer(connectionIdFrom(first)));
        first += 0x10;
        EXPECT_EQ(nextMessages(3),
                  (std::vector<std::string>{state(1, kConnecting), state(1, kConnected),
                                            state(1, c.final_report)}));
        if (c.log_line)
        {
            EXPECT_TRUE(app_.waitForLog(c.log_line));
        }

        app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
        EXPECT_EQ(nextMessages(1), std::vector<std::string>{"statistics"});
        // A session the relay never accepted: no duration, no rates, no bytes.
        EXPECT_EQ(statistics_.color_depth(), 32);
        statistics_.clear_color_depth();
        EXPECT_EQ(statistics_.ByteSizeLong(), 0u);
    }

    // After ERR the session has stopped itself: a later offer is refused.
    relay_->setMode(TestRelay::Mode::ANSWER_ERR);
    app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
    app_.sendOffer(desktopOffer(connectionIdFrom(0x80)));
    EXPECT_EQ(nextMessages(3).back(), state(1, "CONNECTION_STATE_RESPONSE_ERR NET_ERROR_SUCCESS"));
    const size_t registrations = relay_->registrations().size();
    app_.sendOffer(desktopOffer(connectionIdFrom(0x90)));
    EXPECT_TRUE(app_.waitForLog("] Client already started before"));
    EXPECT_EQ(relay_->registrations().size(), registrations);
}

// A session stopped before the relay answered had no connection to report the end of, and the
// abandoned attempt reports nothing later.
TEST_F(ClientTest, StoppedWhileConnecting)
{
    relay_->setMode(TestRelay::Mode::SILENT);
    app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
    app_.sendOffer(desktopOffer(connectionIdFrom(0x30)));
    EXPECT_EQ(nextMessages(2),
              (std::vector<std::string>{state(1, kConnecting), state(1, kConnected)}));

    for (int i = 0; i < 2; ++i)
    {
        app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
        EXPECT_EQ(nextMessages(1), std::vector<std::string>{"statistics"});
        // A session the relay never accepted: no duration, no rates, no bytes; the second
        // order finds no session at all.
        EXPECT_EQ(statistics_.color_depth(), i == 0 ? 32 : 0);
        statistics_.clear_color_depth();
        EXPECT_EQ(statistics_.ByteSizeLong(), 0u);
    }
    EXPECT_EQ(app_.logText().find("Connection terminated"), std::string::npos);
}

// CREATE 4 connects a file manager on a copy of the desktop manager's offer: its own fresh id,
// type 4, channel kind FILES, everything else as the application gave it.
TEST_F(ClientTest, FileManagerCopiesTheDesktopOffer)
{
    proto::ConnectionOffer offer = desktopOffer(connectionIdFrom(0x20));
    offer.set_url_path("/viewer");
    offer.mutable_request()->set_session_tag("tag");
    offer.mutable_request()->set_mode(3);

    std::vector<std::string> file_manager_ids;
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        const size_t first_registration = relay_->registrations().size();
        offer.mutable_request()->set_connection_id(
            connectionIdFrom(static_cast<uint8_t>(0x20 + round)));
        app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
        app_.sendOffer(offer);
        ASSERT_EQ(nextMessages(3).back(), state(1, kResponseOk));

        app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_FILE_TRANSFER);
        std::vector<std::string> ids;
        // Accepted by the relay, the file manager tells the application it has started.
        EXPECT_EQ(nextMessages(4, &ids),
                  (std::vector<std::string>{state(4, kConnecting), state(4, kConnected),
                                            state(4, kResponseOk), "file manager 0 1"}));
        ASSERT_EQ(ids.size(), 3u);
        EXPECT_EQ(ids[0], ids[2]);
        const std::string id_text = ids[0];
        EXPECT_EQ(id_text[14], '4') << id_text;
        EXPECT_NE(std::string("89ab").find(id_text[19]), std::string::npos) << id_text;
        file_manager_ids.push_back(id_text);

        app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_FILE_TRANSFER);
        EXPECT_TRUE(app_.waitForLog("] File Manager session already exists"));

        // What the relay saw of both registrations.
        const std::vector<TestRelay::Registration> registrations = relay_->registrations();
        const std::vector<proto::Request> requests = registeredRequests();
        ASSERT_EQ(requests.size(), first_registration + 2);
        const proto::Request& desktop = requests[first_registration];
        const proto::Request& files = requests[first_registration + 1];
        EXPECT_EQ(desktop.SerializeAsString(), offer.request().SerializeAsString());
        EXPECT_EQ(files.connection_id(), base::Uuid::fromString(id_text));
        EXPECT_EQ(base::connectionIdToString(files.connection_id()), id_text);
        EXPECT_TRUE(files.has_channel_kind());
        EXPECT_EQ(files.channel_kind(), proto::Request::FILES);
        EXPECT_EQ(files.session_tag(), "tag");
        EXPECT_EQ(files.peer_role(), proto::Request::VIEWER);
        EXPECT_EQ(files.mode(), 3u);
        for (size_t i = first_registration; i < registrations.size(); ++i)
        {
            EXPECT_EQ(registrations[i].target, "/viewer");
            EXPECT_EQ(registrations[i].sni, "localhost");
        }

        // Both connections end, the desktop manager's first, then the figures of both.
        app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
        EXPECT_EQ(nextMessages(3),
                  (std::vector<std::string>{state(1, kStopped), state(4, kStopped), "statistics"}));
        EXPECT_EQ(statistics_.bytes_sent(), desktop.ByteSizeLong() + files.ByteSizeLong());
        EXPECT_EQ(statistics_.bytes_received(), 2 * kResponseOkSize);
    }
    EXPECT_NE(file_manager_ids[0], file_manager_ids[1]);
}

class ShortResponseIdTest : public ClientTest
{
protected:
    TestRelay::Options relayOptions() override
    {
        TestRelay::Options options;
        options.response_id_size = 5;
        return options;
    }
};

// A relay answer with a short connection id is logged from the bytes present, padded with zeros.
TEST_F(ShortResponseIdTest, IsLoggedPadded)
{
    app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
    app_.sendOffer(desktopOffer(connectionIdFrom(0xa0)));
    EXPECT_EQ(nextMessages(3).back(), state(1, kResponseOk));
    EXPECT_TRUE(
        app_.waitForLog("Server response for connection id: "
                        "a0a1a2a3-a400-0000-0000-000000000000 with status: OK"));
}

// The client at the log level a person gets without asking for more.
class ClientAtDefaultLogLevelTest : public ClientTest
{
protected:
    FakeApplication::Options appOptions() override
    {
        FakeApplication::Options options;
        options.log_level = "1";
        return options;
    }

    // Waits for the desktop manager's final report of its connection; the others are dropped.
    std::optional<proto::ServerConnectionState> finalReport()
    {
        for (;;)
        {
            std::optional<proto::internal::ClientSessionToApp> message = app_.waitForMessage();
            if (!message)
                return std::nullopt;
            if (!message->common().has_client_session_state())
                continue;
            const proto::ServerConnectionState& report =
                message->common().client_session_state().server_connection_state();
            if (report.state() == proto::CONNECTION_STATE_DISCONNECTED ||
                report.state() == proto::CONNECTION_STATE_RESPONSE_ERR)
            {
                return report;
            }
        }
    }

    // The log lines that hold |text|.
    std::vector<std::string> logLines(const std::string& text) const
    {
        std::vector<std::string> lines;
        std::istringstream log(app_.logText());
        std::string line;
        while (std::getline(log, line))
        {
            if (line.find(text) != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }
};

// How soon a failure reaches the application: at once, with room for a sanitized client on a
// loaded machine, and far below the minute the application would otherwise wait.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kReportLimit{5000};
#else
constexpr std::chrono::milliseconds kReportLimit{1000};
#endif

// Each way a connection can fail reaches the application at once, its reason in words beside
// the error code, and the client logs it in one line at the default level.
TEST_F(ClientAtDefaultLogLevelTest, FailuresReachTheApplicationWithTheirReason)
{
    const base::test::ClosedPort closed_port;
    TestRelay::Options untrusted_options;
    untrusted_options.cert_file = base::test::untrustedRelayCertificates().cert_file;
    untrusted_options.key_file = base::test::untrustedRelayCertificates().key_file;
    TestRelay untrusted_relay(untrusted_options);
    ASSERT_TRUE(untrusted_relay.start());
    TestRelay plain_relay{TestRelay::Options()};
    ASSERT_TRUE(plain_relay.start());

    const std::string tls_relay = "localhost:" + std::to_string(relay_->port());
    struct Case
    {
        const char* what;
        std::function<void(proto::ConnectionOffer*)> change;
        proto::ConnectionState state;
        // None where the code depends on how the far end gives up on the wrong protocol.
        std::optional<proto::NetError> error;
        std::string reason;
    };
    const Case kCases[] = {
        {"nothing listens on the port",
         [&](proto::ConnectionOffer* offer) {
             offer->set_server_address("127.0.0.1");
             offer->set_server_port(closed_port.port());
         },
         proto::CONNECTION_STATE_DISCONNECTED, proto::NET_ERROR_CONNECTION_REFUSED,
         "connection refused by 127.0.0.1:" + std::to_string(closed_port.port())},
        {"the name does not resolve",
         [](proto::ConnectionOffer* offer) { offer->set_server_address("relay.invalid"); },
         proto::CONNECTION_STATE_DISCONNECTED, proto::NET_ERROR_SPECIFIED_HOST_NOT_FOUND,
         "name not resolved: relay.invalid"},
        {"an authority nobody trusts signed the relay's certificate",
         [&](proto::ConnectionOffer* offer) { offer->set_server_port(untrusted_relay.port()); },
         proto::CONNECTION_STATE_DISCONNECTED, proto::NET_ERROR_UNKNOWN,
         "TLS verification failed: certificate CN=localhost: unable to get local issuer "
         "certificate"},
        {"plain WebSocket to the TLS relay",
         [](proto::ConnectionOffer* offer) { offer->set_use_tls(false); },
         proto::CONNECTION_STATE_DISCONNECTED, std::nullopt,
         "protocol mismatch: " + tls_relay + " does not answer as a WebSocket relay"},
        {"TLS to a plain relay",
         [&](proto::ConnectionOffer* offer) { offer->set_server_port(plain_relay.port()); },
         proto::CONNECTION_STATE_DISCONNECTED, std::nullopt,
         "protocol mismatch: localhost:" + std::to_string(plain_relay.port()) +
             " does not answer as a TLS server"},
        {"the relay refuses the id",
         [&](proto::ConnectionOffer*) {
             relay_->setMode(TestRelay::Mode::ANSWER_ERR);
             relay_->setErrorCode(proto::Response::Error::TIMEOUT);
         },
         proto::CONNECTION_STATE_RESPONSE_ERR, proto::NET_ERROR_CONNECTION_REFUSED,
         "relay refused the id 60616263-6465-6667-6869-6a6b6c6d6e6f: refused by the test relay"},
    };

    uint8_t first = 0x10;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        proto::ConnectionOffer offer = desktopOffer(connectionIdFrom(first));
        const std::string id = base::connectionIdToString(offer.request().connection_id());
        first += 0x10;
        c.change(&offer);

        app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
        const auto offered = std::chrono::steady_clock::now();
        app_.sendOffer(offer);
        const std::optional<proto::ServerConnectionState> report = finalReport();
        const auto took = std::chrono::steady_clock::now() - offered;
        ASSERT_TRUE(report);
        EXPECT_LE(took, kReportLimit);
        EXPECT_EQ(report->id(), id);
        EXPECT_EQ(report->state(), c.state);
        if (c.error)
        {
            EXPECT_EQ(report->error(), *c.error);
        }
        EXPECT_EQ(report->reason().substr(0, c.reason.size()), c.reason) << report->reason();

        EXPECT_TRUE(app_.waitForLog(" failed: " + report->reason()));
        EXPECT_EQ(logLines("Relay connection " + id).size(), 1u) << app_.logText();

        app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
        EXPECT_EQ(nextMessages(1), std::vector<std::string>{"statistics"});
    }
}

// A relay that goes away mid-session is reported as lost at once; the connection made and the
// connection lost are one line each at the default level.
TEST_F(ClientAtDefaultLogLevelTest, ALostRelayIsReportedAtOnce)
{
    const proto::ConnectionOffer offer = desktopOffer(connectionIdFrom(0x70));
    const std::string id = base::connectionIdToString(offer.request().connection_id());
    const std::string relay = "localhost:" + std::to_string(relay_->port());
    app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
    app_.sendOffer(offer);
    ASSERT_EQ(nextMessages(3).back(), state(1, kResponseOk));
    EXPECT_TRUE(app_.waitForLog("Relay connection " + id + " to " + relay + " made"));
    // The client reads the host from the application's first configuration on, as the desktop
    // window sends it when it opens.
    proto::internal::AppToClientSession configuration;
    configuration.mutable_window_to_desktop_manager()->mutable_config()->set_video_encoding(
        proto::VIDEO_ENCODING_ZSTD);
    app_.send(configuration);

    const auto stopped = std::chrono::steady_clock::now();
    relay_->stop();
    const std::optional<proto::ServerConnectionState> report = finalReport();
    const auto took = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(report);
    EXPECT_LE(took, kReportLimit);
    EXPECT_EQ(report->state(), proto::CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(report->error(), proto::NET_ERROR_REMOTE_HOST_CLOSED);
    EXPECT_EQ(report->reason(), "relay lost: " + relay + " closed the connection");

    EXPECT_TRUE(app_.waitForLog("Relay connection " + id + " to " + relay +
                                " ended: relay lost: " + relay + " closed the connection"));
    EXPECT_EQ(logLines("Relay connection " + id).size(), 2u) << app_.logText();
    app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"statistics"});
}

} // namespace
} // namespace client
