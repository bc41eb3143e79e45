// The offers a user session hands to its peer manager: what one application, or one viewer,
// may keep waiting for the relay at once, and what the application hears of an offer refused.

#include "host/service/user_session.h"

#include "base/ipc/ipc_server.h"
#include "base/ipc/test/ipc_test_listeners.h"
#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/network_channel.h"
#include "base/net/test/test_relay.h"
#include "base/test/fake_logind.h"
#include "base/test/log_capture.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/uuid.h"
#include "host/service/agent_launcher.h"
#include "host/service/desktop_hub.h"
#include "host/service/test/agent_test_environment.h"
#include "host/shared/test/fake_desktop_frames.h"
#include "host/shared/test/fake_ui.h"
#include "host/shared/test/relay_end.h"
#include "host/shared/test/test_viewer.h"
#include "proto/desktop.pb.h"
#include "host/service/test/service_test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace host {
namespace {

using namespace std::chrono_literals;
using base::test::TestRelay;
using proto::internal::ServiceToUi;

// Long enough that no offer to a silent relay ends by itself while a test counts them.
constexpr std::chrono::milliseconds kLongConnectTimeout{120000};
// How long a test waits to see that nothing more happens.
constexpr std::chrono::milliseconds kQuietTime{500};

using test::newConnectionId;

// A refusal always says why: the application shows it to the person who asked.
bool isRefusal(const ServiceToUi& message)
{
    return message.has_server_connection_state() &&
           message.server_connection_state().state() == proto::CONNECTION_STATE_DISCONNECTED &&
           message.server_connection_state().error() == proto::NET_ERROR_CONNECTION_REFUSED &&
           !message.server_connection_state().reason().empty();
}

// The ids of the connections that |application| heard were refused.
std::set<std::string> refusedIds(const test::FakeUi& application)
{
    std::set<std::string> ids;
    for (const ServiceToUi& message : application.received())
    {
        if (isRefusal(message))
            ids.insert(message.server_connection_state().id());
    }
    return ids;
}

// Registrations of the host's end that |relay| saw for the connection ids in |ids|.
size_t hostRegistrations(const TestRelay& relay, const std::set<std::string>& ids)
{
    size_t count = 0;
    for (const TestRelay::Registration& registration : relay.registrations())
    {
        proto::Request request;
        if (request.ParseFromString(registration.request) &&
            request.peer_role() == proto::Request::HOST && ids.count(request.connection_id()))
        {
            ++count;
        }
    }
    return count;
}

// User sessions of the service, each fed by an application that the test plays, with the fake
// agents of nobody's session behind them.
class UserSessionTest : public testing::Test, public UserSession::Delegate
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(environment_.isReady());
        base::NetworkChannel::setConnectTimeoutForTesting(kLongConnectTimeout);
        ASSERT_TRUE(server_.start(channel_id_, &accepted_));
    }

    void TearDown() override
    {
        sessions_.clear();
        base::NetworkChannel::setConnectTimeoutForTesting(default_connect_timeout_);
        DesktopHub::setNoPictureTimeoutForTesting(DesktopHub::kNoPictureTimeout);
    }

    // Connects |application| and gives its pipe a user session of its own, started, for the
    // login session |session_id|.
    void startSession(test::FakeUi* application,
                      uint32_t session_id = test::AgentTestEnvironment::kSessionId)
    {
        ASSERT_TRUE(application->connect(channel_id_));
        ASSERT_TRUE(base::test::runLoopUntil([this]() { return !accepted_.channels.empty(); }));
        std::unique_ptr<base::IpcChannel> channel = std::move(accepted_.channels.front());
        accepted_.channels.erase(accepted_.channels.begin());

        sessions_.push_back(std::make_unique<UserSession>(loop_.taskRunner(), session_id,
                                                          std::move(channel), this));
        sessions_.back()->start();
        ASSERT_TRUE(application->waitFor([](const ServiceToUi& m) { return m.has_version(); }));
    }

    // Offers |application| sends to |relay| for |count| fresh ids; answers the ids in order.
    static std::vector<std::string> sendOffers(test::FakeUi* application, const TestRelay& relay,
                                               size_t count)
    {
        std::vector<std::string> ids;
        for (size_t i = 0; i < count; ++i)
        {
            ids.push_back(newConnectionId());
            proto::ConnectionOffer offer = relay.offerFor(ids.back());
            offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
            application->sendOffer(offer);
        }
        return ids;
    }

    // Offers a desktop viewer through |application| and connects |viewer| to it, configured;
    // answers the connection's id as the application names it, empty when it did not connect.
    static std::string connectDesktopViewer(test::FakeUi* application, const TestRelay& relay,
                                            test::TestViewer* viewer)
    {
        const std::string id = newConnectionId();
        proto::ConnectionOffer offer = relay.offerFor(id);
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.set_peer_name("Viewer");
        application->sendOffer(offer);
        proto::ConnectionOffer viewer_offer = offer;
        viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        if (!viewer->connect(viewer_offer))
            return std::string();
        viewer->configure(proto::VIDEO_ENCODING_ZSTD);
        return base::connectionIdToString(id);
    }

    // UserSession::Delegate.
    void onUserSessionFinished() override { ++finished_; }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    test::AgentTestEnvironment environment_;
    const std::chrono::milliseconds default_connect_timeout_ =
        base::NetworkChannel::connectTimeout();
    const std::wstring channel_id_ = base::IpcServer::createUniqueId();
    base::IpcServer server_;
    base::test::CollectingDelegate accepted_;
    std::vector<std::unique_ptr<UserSession>> sessions_;
    int finished_ = 0;
};

// What each session event of the service does to a started console session: a console
// disconnect of its own session stops it (the application's pipe closes); a remote disconnect of
// it only marks it finished; the same events of another session, a console connect while it is
// attached, and every other event change nothing.
TEST_F(UserSessionTest, EachSessionEventOfTheServiceIsHandledAsItsKindAsks)
{
    using S = base::win::SessionStatus;
    constexpr uint32_t kOwn = test::AgentTestEnvironment::kSessionId;
    constexpr uint32_t kOther = 5;
    const struct
    {
        S status;
        uint32_t session_id;
        UserSession::State state;
        bool finished;
        bool pipe_closed;
        const char* line;
    } cases[] = {
        {S::CONSOLE_CONNECT, kOwn, UserSession::State::STARTED, false, false,
         "User session not in DETTACHED state"},
        {S::CONSOLE_CONNECT, kOther, UserSession::State::STARTED, false, false,
         "User session not in DETTACHED state"},
        {S::CONSOLE_DISCONNECT, kOwn, UserSession::State::FINISHED, true, true,
         "State changed from DETTACHED to FINISHED"},
        {S::CONSOLE_DISCONNECT, kOther, UserSession::State::STARTED, false, false,
         "Not equals session IDs (event ID: '5' current ID: '1')"},
        {S::REMOTE_DISCONNECT, kOwn, UserSession::State::FINISHED, true, false,
         "REMOTE_DISCONNECT not for RDP session"},
        {S::REMOTE_DISCONNECT, kOther, UserSession::State::STARTED, false, false,
         "Not equals session IDs (event ID: '5' current ID: '1')"},
        {S::REMOTE_CONNECT, kOwn, UserSession::State::STARTED, false, false, nullptr},
        {S::SESSION_LOGON, kOwn, UserSession::State::STARTED, false, false, nullptr},
        {S::SESSION_LOGOFF, kOwn, UserSession::State::STARTED, false, false, nullptr},
        {S::SESSION_LOCK, kOwn, UserSession::State::STARTED, false, false, nullptr},
        {S::SESSION_UNLOCK, kOwn, UserSession::State::STARTED, false, false, nullptr},
        {S::SESSION_REMOTE_CONTROL, kOwn, UserSession::State::STARTED, false, false, nullptr},
        {S::SESSION_CREATE, kOwn, UserSession::State::STARTED, false, false, nullptr},
        {S::SESSION_TERMINATE, kOwn, UserSession::State::STARTED, false, false, nullptr},
        {static_cast<S>(99), kOwn, UserSession::State::STARTED, false, false, nullptr},
    };
    for (const auto& c : cases)
    {
        const std::string name = base::win::sessionStatusToString(c.status);
        SCOPED_TRACE(name + " of session " + std::to_string(c.session_id));
        test::FakeUi application;
        ASSERT_NO_FATAL_FAILURE(startSession(&application));
        UserSession& session = *sessions_.back();
        finished_ = 0;

        base::test::LogCapture capture;
        session.onUserSessionEvent(c.status, c.session_id);
        EXPECT_TRUE(capture.contains("Session event: " + name +
                                     " (event ID: " + std::to_string(c.session_id) +
                                     " current ID: 1 type: CONSOLE"
                                     " state: STARTED)"));
        if (c.line)
        {
            EXPECT_TRUE(capture.contains(c.line)) << capture.text();
        }
        EXPECT_EQ(session.state(), c.state);
        EXPECT_EQ(session.sessionId(), kOwn);
        EXPECT_EQ(finished_, c.finished ? 1 : 0);
        if (c.pipe_closed)
        {
            EXPECT_TRUE(application.waitForDisconnect());
        }
        else
        {
            EXPECT_FALSE(
                base::test::runLoopUntil([&] { return application.isDisconnected(); }, kQuietTime));
        }

        // A finished session takes no more from a console connect.
        if (c.state == UserSession::State::FINISHED)
        {
            session.onUserSessionEvent(S::CONSOLE_CONNECT, kOther);
            EXPECT_TRUE(capture.contains("User session is finished"));
            EXPECT_EQ(session.sessionId(), kOwn);
        }
        sessions_.clear();
    }
}

// An application that floods a silent relay with offers keeps no more than its share waiting;
// each offer beyond it is refused at once, with a log line and a report to the application.
// Another application's offer still gets its answer.
TEST_F(UserSessionTest, OffersOfOneApplicationAreCapped)
{
    TestRelay::Options silent_options;
    silent_options.mode = TestRelay::Mode::SILENT;
    std::unique_ptr<TestRelay> silent = base::test::startTlsRelay(silent_options);
    ASSERT_TRUE(silent);
    std::unique_ptr<TestRelay> relay = base::test::startTlsRelay();
    ASSERT_TRUE(relay);

    test::FakeUi flooding;
    ASSERT_NO_FATAL_FAILURE(startSession(&flooding));
    test::FakeUi other;
    ASSERT_NO_FATAL_FAILURE(startSession(&other));

    base::test::LogCapture log;
    constexpr size_t kExtra = 40;
    const std::vector<std::string> ids =
        sendOffers(&flooding, *silent, UserSession::kMaxPendingApplicationOffers + kExtra);

    // The offers past the cap are the ones refused.
    std::set<std::string> expected;
    for (size_t i = UserSession::kMaxPendingApplicationOffers; i < ids.size(); ++i)
        expected.insert(base::connectionIdToString(ids[i]));
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return refusedIds(flooding).size() >= kExtra; },
                                         test::FakeUi::kTimeout));
    EXPECT_EQ(refusedIds(flooding), expected);
    EXPECT_TRUE(log.contains(
        "of the application refused: " + std::to_string(UserSession::kMaxPendingApplicationOffers) +
        " of its offers still wait for the relay"));

    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() { return silent->connectionCount() == UserSession::kMaxPendingApplicationOffers; },
        test::FakeUi::kTimeout));
    base::test::runLoopFor(kQuietTime);
    EXPECT_EQ(silent->connectionCount(), UserSession::kMaxPendingApplicationOffers);

    const std::string answered = base::connectionIdToString(sendOffers(&other, *relay, 1).front());
    EXPECT_TRUE(other.waitFor([&answered](const ServiceToUi& m) {
        return m.has_server_connection_state() && m.server_connection_state().id() == answered &&
               m.server_connection_state().state() == proto::CONNECTION_STATE_RESPONSE_OK;
    }));
    EXPECT_TRUE(refusedIds(other).empty());
}

// The clock of the log's repeat limit in the test that sets it.
std::chrono::steady_clock::time_point g_log_now;
std::chrono::steady_clock::time_point logNow()
{
    return g_log_now;
}

// The log lines that name one of |ids|.
std::vector<std::string> linesNaming(const std::string& log, const std::set<std::string>& ids)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
    {
        for (const std::string& id : ids)
        {
            if (line.find(id) != std::string::npos)
            {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

// Two users' applications flood a silent relay with offers: the log's repeat limit counts each
// session's refusals apart, so one flood does not hide the other's refusals, and the count of the
// lines left out says whose they were.
TEST_F(UserSessionTest, OneApplicationsRefusalsDoNotHideAnothersInTheLog)
{
    TestRelay::Options silent_options;
    silent_options.mode = TestRelay::Mode::SILENT;
    std::unique_ptr<TestRelay> silent = base::test::startTlsRelay(silent_options);
    ASSERT_TRUE(silent);

    struct Application
    {
        uint32_t session_id;
        test::FakeUi ui;
    } applications[] = {{test::AgentTestEnvironment::kSessionId, {}},
                        {test::AgentTestEnvironment::kUnknownUserSessionId, {}}};
    for (Application& application : applications)
        ASSERT_NO_FATAL_FAILURE(startSession(&application.ui, application.session_id));

    base::test::LogCapture log;
    // The repeat limit as a service has it, on the test's clock: every flood within one interval.
    base::LoggingSettings settings;
    settings.destination = base::LOG_DEST_DEBUGGER;
    base::initLogging(settings);
    g_log_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    base::setLoggingClockForTesting(&logNow);

    constexpr size_t kExtra = 40;
    for (Application& application : applications)
    {
        sendOffers(&application.ui, *silent, UserSession::kMaxPendingApplicationOffers + kExtra);
        ASSERT_TRUE(base::test::runLoopUntil(
            [&]() { return refusedIds(application.ui).size() >= kExtra; }, test::FakeUi::kTimeout));
    }
    // An interval later, one more refusal each carries the count of its own lines left out.
    g_log_now += std::chrono::seconds(10);
    for (Application& application : applications)
    {
        sendOffers(&application.ui, *silent, 1);
        ASSERT_TRUE(base::test::runLoopUntil(
            [&]() { return refusedIds(application.ui).size() > kExtra; }, test::FakeUi::kTimeout));
    }
    base::setLoggingClockForTesting(nullptr);

    for (const Application& application : applications)
    {
        SCOPED_TRACE("session " + std::to_string(application.session_id));
        const std::vector<std::string> lines = linesNaming(log.text(), refusedIds(application.ui));
        // Ten of the flood, and the one after it.
        ASSERT_EQ(lines.size(), 11u);
        EXPECT_TRUE(lines.back().ends_with("(30 similar lines of the application of session " +
                                           std::to_string(application.session_id) + " left out)"))
            << lines.back();
    }
}

// An offer the relay never answers ends at the connect limit and frees its place: the
// application's next offer goes out again.
TEST_F(UserSessionTest, AnOfferThatNeverCompletesIsDroppedAfterTheTimeOut)
{
    TestRelay::Options silent_options;
    silent_options.mode = TestRelay::Mode::SILENT;
    std::unique_ptr<TestRelay> silent = base::test::startTlsRelay(silent_options);
    ASSERT_TRUE(silent);

    test::FakeUi application;
    ASSERT_NO_FATAL_FAILURE(startSession(&application));

    constexpr std::chrono::milliseconds kConnectTimeout{3000};
    base::NetworkChannel::setConnectTimeoutForTesting(kConnectTimeout);
    const std::vector<std::string> ids =
        sendOffers(&application, *silent, UserSession::kMaxPendingApplicationOffers + 1);
    const std::string refused = base::connectionIdToString(ids.back());
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return refusedIds(application).size() == 1; }));
    EXPECT_EQ(*refusedIds(application).begin(), refused);

    // Each waiting offer ends with the time-out.
    auto timedOut = [&application]() {
        size_t count = 0;
        for (const ServiceToUi& message : application.received())
        {
            if (message.has_server_connection_state() &&
                message.server_connection_state().state() == proto::CONNECTION_STATE_DISCONNECTED &&
                message.server_connection_state().error() == proto::NET_ERROR_SOCKET_TIMEOUT)
            {
                ++count;
            }
        }
        return count;
    };
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() { return timedOut() == UserSession::kMaxPendingApplicationOffers; },
        test::FakeUi::kTimeout));

    const std::string again = base::connectionIdToString(sendOffers(&application, *silent, 1)[0]);
    EXPECT_TRUE(application.waitFor([&again](const ServiceToUi& m) {
        return m.has_server_connection_state() && m.server_connection_state().id() == again &&
               m.server_connection_state().state() == proto::CONNECTION_STATE_CONNECTING;
    }));
    EXPECT_EQ(refusedIds(application).size(), 1u);
}

// The host uses a relay connection exactly when the application heard it was accepted: an
// answer the peer reports as RESPONSE_OK makes a client session (a connect event follows), a
// refusal makes none.
TEST_F(UserSessionTest, AConnectionReportedAsAcceptedGetsItsClientSession)
{
    const struct
    {
        const char* what;
        TestRelay::Mode mode;
        int status;
        proto::ConnectionState reported;
        bool connected;
    } kCases[] = {
        {"OK", TestRelay::Mode::ANSWER_OK, -1, proto::CONNECTION_STATE_RESPONSE_OK, true},
        {"a status no relay sends today", TestRelay::Mode::ANSWER_OK, 7,
         proto::CONNECTION_STATE_RESPONSE_OK, true},
        {"ERR", TestRelay::Mode::ANSWER_ERR, -1, proto::CONNECTION_STATE_RESPONSE_ERR, false},
    };

    test::FakeUi application;
    ASSERT_NO_FATAL_FAILURE(startSession(&application));
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        TestRelay::Options options;
        options.mode = c.mode;
        options.response_status = c.status;
        std::unique_ptr<TestRelay> relay = base::test::startTlsRelay(options);
        ASSERT_TRUE(relay);

        const std::string id = newConnectionId();
        proto::ConnectionOffer offer = relay->offerFor(id);
        offer.set_session_type(proto::SESSION_TYPE_FILE_TRANSFER);
        application.sendOffer(offer);

        const std::string text = base::connectionIdToString(id);
        ASSERT_TRUE(application.waitFor([&](const ServiceToUi& m) {
            return m.has_server_connection_state() && m.server_connection_state().id() == text &&
                   m.server_connection_state().state() == c.reported;
        }));
        auto connected = [&]() {
            for (const ServiceToUi& m : application.received())
            {
                if (m.has_connect_event() && m.connect_event().id() == text)
                    return true;
            }
            return false;
        };
        if (c.connected)
            EXPECT_TRUE(base::test::runLoopUntil(connected));
        else
            base::test::runLoopFor(kQuietTime);
        EXPECT_EQ(connected(), c.connected);
    }
}

// The application's order to end a connection holds whatever stage its offer is in: sent right
// behind the offer, while the host's end still connects to the relay, the session is never made
// when the viewer comes, the application hears the connection ended and why, and the viewer gets
// nothing. An order for a connection the session does not have is said once.
TEST_F(UserSessionTest, AKillOrderRightBehindItsOfferEndsItBeforeItIsMade)
{
    test::FakeUi application;
    ASSERT_NO_FATAL_FAILURE(startSession(&application));
    std::unique_ptr<TestRelay> relay = base::test::startTlsRelay();
    ASSERT_TRUE(relay);
    base::test::LogCapture log;

    const std::string id = newConnectionId();
    const std::string text = base::connectionIdToString(id);
    proto::ConnectionOffer offer = relay->offerFor(id);
    offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
    application.sendOffer(offer);
    application.sendControl(proto::internal::ServiceControl::CODE_KILL, text, false);

    // The application hears the connection ended, and why.
    EXPECT_TRUE(application.waitFor(
        [&text](const ServiceToUi& m) {
            return m.has_server_connection_state() && m.server_connection_state().id() == text &&
                   m.server_connection_state().state() == proto::CONNECTION_STATE_DISCONNECTED &&
                   !m.server_connection_state().reason().empty();
        },
        kQuietTime * 10));

    test::RelayEnd viewer(loop_.taskRunner());
    proto::ConnectionOffer viewer_offer = offer;
    viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
    ASSERT_TRUE(viewer.connect(viewer_offer));
    viewer.listen();
    base::test::runLoopFor(kQuietTime * 4);
    EXPECT_EQ(viewer.receivedCount(), 0u);
    for (const ServiceToUi& m : application.received())
        EXPECT_FALSE(m.has_connect_event()) << "the killed connection went live";

    const std::string unknown = base::connectionIdToString(newConnectionId());
    application.sendControl(proto::internal::ServiceControl::CODE_KILL, unknown, false);
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() { return log.contains("Kill order for connection " + unknown); }));
    base::test::runLoopFor(kQuietTime);
    const std::string lines = log.text();
    size_t said = 0;
    for (size_t at = lines.find(unknown); at != std::string::npos; at = lines.find(unknown, at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << lines;
}

// A viewer that asks for file transfer again and again to a relay that stays silent keeps no
// more than its own share of connections waiting; the application's offers are not held back
// by it.
TEST_F(UserSessionTest, FileTransferOffersOfOneViewerAreCapped)
{
    std::unique_ptr<TestRelay> relay = base::test::startTlsRelay();
    ASSERT_TRUE(relay);
    test::FakeUi application;
    ASSERT_NO_FATAL_FAILURE(startSession(&application));

    // A desktop viewer, connected and configured.
    const std::string viewer_id = newConnectionId();
    proto::ConnectionOffer offer = relay->offerFor(viewer_id);
    offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
    offer.set_peer_name("Viewer");
    application.sendOffer(offer);
    test::RelayEnd viewer(loop_.taskRunner());
    proto::ConnectionOffer viewer_offer = offer;
    viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
    ASSERT_TRUE(viewer.connect(viewer_offer));
    viewer.listen();
    const std::string viewer_text = base::connectionIdToString(viewer_id);
    ASSERT_TRUE(application.waitFor([&viewer_text](const ServiceToUi& m) {
        return m.has_connect_event() && m.connect_event().id() == viewer_text;
    }));
    viewer.send(test::configMessage(proto::VIDEO_ENCODING_ZSTD));

    // From now on the relay answers nobody.
    relay->setMode(TestRelay::Mode::SILENT);
    constexpr size_t kExtra = 3;
    std::set<std::string> requested;
    std::set<std::string> over_cap;
    for (size_t i = 0; i < UserSession::kMaxPendingViewerOffers + kExtra; ++i)
    {
        const std::string id = newConnectionId();
        requested.insert(id);
        if (i >= UserSession::kMaxPendingViewerOffers)
            over_cap.insert(base::connectionIdToString(id));

        proto::FileManagerRequest request;
        request.set_connection_id(id);
        proto::ClientToHost message;
        message.mutable_extension()->set_name("file_transfer");
        message.mutable_extension()->set_data(request.SerializeAsString());
        viewer.send(message);
    }

    ASSERT_TRUE(base::test::runLoopUntil([&]() { return refusedIds(application) == over_cap; },
                                         test::FakeUi::kTimeout));
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() {
            return hostRegistrations(*relay, requested) == UserSession::kMaxPendingViewerOffers;
        },
        test::FakeUi::kTimeout));
    base::test::runLoopFor(kQuietTime);
    EXPECT_EQ(hostRegistrations(*relay, requested), UserSession::kMaxPendingViewerOffers);

    // The application's own offer still goes out.
    const std::string own = base::connectionIdToString(sendOffers(&application, *relay, 1)[0]);
    EXPECT_TRUE(application.waitFor([&own](const ServiceToUi& m) {
        return m.has_server_connection_state() && m.server_connection_state().id() == own &&
               m.server_connection_state().state() == proto::CONNECTION_STATE_CONNECTING;
    }));
}

// A desktop agent that cannot be started is reported to the application, with the reason, as
// soon as a viewer comes (the agent is tried once more for it), and the viewer's connection
// ends: nobody waits for a picture that never comes.
TEST_F(UserSessionTest, TheApplicationHearsAtOnceWhyTheDesktopAgentCannotStart)
{
    // A program the service trusts that cannot be executed.
    base::test::ScratchDir scratch;
    const std::string program = scratch.file("Dorsk");
    {
        std::ofstream(program) << "not a program";
    }
    ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
    setAgentProgramForTesting(AgentKind::DESKTOP, program);

    test::FakeUi application;
    ASSERT_NO_FATAL_FAILURE(startSession(&application));
    std::unique_ptr<TestRelay> relay = base::test::startTlsRelay();
    ASSERT_TRUE(relay);
    const std::string viewer_id = newConnectionId();
    proto::ConnectionOffer offer = relay->offerFor(viewer_id);
    offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
    offer.set_peer_name("Viewer");
    application.sendOffer(offer);

    test::RelayEnd viewer(loop_.taskRunner());
    proto::ConnectionOffer viewer_offer = offer;
    viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
    ASSERT_TRUE(viewer.connect(viewer_offer));
    viewer.listen();
    const auto paired = std::chrono::steady_clock::now();

    const std::string id = base::connectionIdToString(viewer_id);
    std::string reason;
    ASSERT_TRUE(application.waitFor([&](const ServiceToUi& m) {
        if (!m.has_server_connection_state() || m.server_connection_state().id() != id ||
            m.server_connection_state().state() != proto::CONNECTION_STATE_DISCONNECTED)
        {
            return false;
        }
        reason = m.server_connection_state().reason();
        return true;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - paired, 10s);
    EXPECT_EQ(reason, "no picture: the desktop agent: it could not be started: " +
                          std::string(std::strerror(EACCES)));
    EXPECT_TRUE(viewer.waitForDisconnect());
    EXPECT_TRUE(application.waitFor([&](const ServiceToUi& m) {
        return m.has_disconnect_event() && m.disconnect_event().id() == id;
    }));
}

// The person at the computer stopping the sharing with the desktop's own control ends every
// desktop viewer of the session: the application hears why, then of each end, and each viewer's
// connection closes. A viewer that connects afterwards starts a new sharing and gets pictures.
TEST_F(UserSessionTest, AStopAtTheDesktopEndsTheViewersWithItsReason)
{
    test::FakeUi application;
    ASSERT_NO_FATAL_FAILURE(startSession(&application));
    std::unique_ptr<TestRelay> relay = base::test::startTlsRelay();
    ASSERT_TRUE(relay);

    auto connectViewer = [&](test::TestViewer* viewer) {
        std::string id = connectDesktopViewer(&application, *relay, viewer);
        EXPECT_FALSE(id.empty());
        return id;
    };
    test::TestViewer first(loop_.taskRunner());
    test::TestViewer second(loop_.taskRunner());
    const std::string first_id = connectViewer(&first);
    const std::string second_id = connectViewer(&second);
    ASSERT_TRUE(first.waitForPackets(1));
    ASSERT_TRUE(second.waitForPackets(1));

    first.sendKeyPress(test::kStopSharingUsbKey);
    for (const std::string& id : {first_id, second_id})
    {
        SCOPED_TRACE(id);
        size_t reason_at = 0;
        size_t end_at = 0;
        ASSERT_TRUE(application.waitFor([&](const ServiceToUi& m) {
            return m.has_disconnect_event() && m.disconnect_event().id() == id;
        }));
        const std::vector<ServiceToUi> received = application.received();
        for (size_t i = 0; i < received.size(); ++i)
        {
            const ServiceToUi& m = received[i];
            if (m.has_server_connection_state() && m.server_connection_state().id() == id &&
                m.server_connection_state().state() == proto::CONNECTION_STATE_DISCONNECTED)
            {
                EXPECT_EQ(m.server_connection_state().reason(), test::kStopSharingReason);
                reason_at = i + 1;
            }
            if (m.has_disconnect_event() && m.disconnect_event().id() == id)
                end_at = i + 1;
        }
        EXPECT_NE(reason_at, 0u);
        EXPECT_LT(reason_at, end_at);
    }
    EXPECT_TRUE(first.waitForDisconnect());
    EXPECT_TRUE(second.waitForDisconnect());

    test::TestViewer later(loop_.taskRunner());
    connectViewer(&later);
    EXPECT_TRUE(later.waitForPackets(1));
}

// A desktop agent that runs and answers but whose desktop never gives a picture (a compositor
// that never delivers) ends its desktop viewers once the wait for the first picture is over, with
// the reason to the application; a desktop that gave its picture keeps its viewers past that wait.
TEST_F(UserSessionTest, ADesktopThatGivesNoPictureEndsItsViewersWithAReason)
{
    constexpr std::chrono::milliseconds kNoPictureTimeout{2000};
    DesktopHub::setNoPictureTimeoutForTesting(kNoPictureTimeout);

    // The fake agent told to give no frames, beside its staged copy, where the agent's user
    // reaches it; it goes with the staged programs.
    const std::filesystem::path frameless =
        environment_.desktopAgent().parent_path() / "frameless_desktop_agent";
    {
        std::ofstream script(frameless);
        script << "#!/bin/sh\nexec '" << environment_.desktopAgent().string()
               << "' --no_frames \"$@\"\n";
    }
    ASSERT_EQ(::chmod(frameless.c_str(), 0755), 0);

    struct Case
    {
        const char* name;
        std::filesystem::path agent;
        bool gives_pictures;
    };
    const Case cases[] = {
        {"no picture", frameless, false},
        {"pictures", environment_.desktopAgent(), true},
    };
    std::unique_ptr<TestRelay> relay = base::test::startTlsRelay();
    ASSERT_TRUE(relay);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        setAgentProgramForTesting(AgentKind::DESKTOP, c.agent);
        test::FakeUi application;
        ASSERT_NO_FATAL_FAILURE(startSession(&application));

        test::TestViewer viewer(loop_.taskRunner());
        const std::string id = connectDesktopViewer(&application, *relay, &viewer);
        ASSERT_FALSE(id.empty());
        const auto configured = std::chrono::steady_clock::now();

        auto ended = [&id](const ServiceToUi& m) {
            return m.has_server_connection_state() && m.server_connection_state().id() == id &&
                   m.server_connection_state().state() == proto::CONNECTION_STATE_DISCONNECTED;
        };
        if (c.gives_pictures)
        {
            ASSERT_TRUE(viewer.waitForPackets(1));
            base::test::runLoopFor(2 * kNoPictureTimeout);
            for (const ServiceToUi& m : application.received())
                EXPECT_FALSE(ended(m)) << m.server_connection_state().reason();
            EXPECT_TRUE(viewer.waitForPackets(2));
        }
        else
        {
            ASSERT_TRUE(application.waitFor(ended));
            EXPECT_GE(std::chrono::steady_clock::now() - configured, kNoPictureTimeout);
            std::string reason;
            for (const ServiceToUi& m : application.received())
                reason = ended(m) ? m.server_connection_state().reason() : reason;
            EXPECT_EQ(reason, "no picture: the desktop gave none in 2 s since the sharing started");
            EXPECT_TRUE(viewer.waitForDisconnect());
            EXPECT_TRUE(application.waitFor([&](const ServiceToUi& m) {
                return m.has_disconnect_event() && m.disconnect_event().id() == id;
            }));
        }
        sessions_.clear();
    }
}

// A desktop viewer of a Wayland session found through logind whose desktop cannot be reached (no
// session bus, so none of GNOME's compositor services) is refused when the relay pairs it, even
// though the session also names Xwayland's X display: its connection closes at once, with one
// line saying why, and the application hears of a refused connection and why, where it would
// otherwise watch a black screen.
TEST(UserSessionOfWaylandTest, DesktopViewersAreRefusedWithAReason)
{
    std::unique_ptr<base::test::FakeLogind> logind = base::test::FakeLogind::start();
    if (!logind)
        GTEST_SKIP()
            << "needs a private mount namespace (root, outside a chroot), dbus-daemon and dbusmock";
    std::unique_ptr<base::test::TestProcess> compositor = base::test::TestProcess::start(
        {"/usr/bin/env", "-i", "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:42", "/bin/sleep", "600"});
    ASSERT_TRUE(compositor);
    ASSERT_TRUE(logind->addSession(
        base::test::FakeLogind::Session{"3", test::AgentTestEnvironment::nobodyUid(), "nobody",
                                        true, "wayland", "", "", compositor->pid()}));

    const std::string result = logind->runInside([&] {
        struct Owner : UserSession::Delegate
        {
            void onUserSessionFinished() override {}
        } owner;
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        const std::wstring channel_id = base::IpcServer::createUniqueId();
        base::IpcServer server;
        base::test::CollectingDelegate accepted;
        test::FakeUi application;
        if (!server.start(channel_id, &accepted) || !application.connect(channel_id) ||
            !base::test::runLoopUntil([&] { return !accepted.channels.empty(); }))
        {
            return std::string("no application pipe");
        }
        // The relay serves from the loop of the process that starts it.
        std::unique_ptr<TestRelay> relay = base::test::startTlsRelay();
        if (!relay)
            return std::string("no relay");
        const std::string viewer_id = newConnectionId();
        proto::ConnectionOffer offer = relay->offerFor(viewer_id);
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.set_peer_name("Viewer");

        base::test::LogCapture capture;
        UserSession session(loop.taskRunner(), 3, std::move(accepted.channels.front()), &owner);
        session.start();

        application.sendOffer(offer);
        test::RelayEnd viewer(loop.taskRunner());
        proto::ConnectionOffer viewer_offer = offer;
        viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        std::string out;
        if (!viewer.connect(viewer_offer))
            return std::string("viewer not paired");
        viewer.listen();
        out += viewer.waitForDisconnect() ? "viewer disconnected\n" : "viewer kept\n";
        const std::string id = base::connectionIdToString(viewer_id);
        if (application.waitFor([&](const ServiceToUi& m) {
                return isRefusal(m) && m.server_connection_state().id() == id &&
                       m.server_connection_state().reason().find(
                           "session 3 is a Wayland session that cannot be shown and controlled: "
                           "its desktop is a Wayland one, and it has no session bus") !=
                           std::string::npos;
            }))
        {
            out += "application told why\n";
        }
        if (capture.contains("Desktop viewer " + id +
                             " refused: session 3 is a Wayland session that cannot be shown and "
                             "controlled: its desktop is a Wayland one, and it has no session bus"))
            out += "said why\n";
        return out;
    });
    EXPECT_EQ(result, "viewer disconnected\napplication told why\nsaid why\n");
}

// The session's file requests run in a file agent of the session's user, which ends with the
// user session.
TEST_F(UserSessionTest, FileRequestsRunInAFileAgentThatEndsWithTheSession)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start the file agent as nobody";
    setAgentProgramForTesting(AgentKind::FILES, environment_.stage(ORVINTA_SKEVI_PATH));
    std::unique_ptr<TestRelay> relay = base::test::startTlsRelay();
    ASSERT_TRUE(relay);
    test::FakeUi application;
    ASSERT_NO_FATAL_FAILURE(startSession(&application));

    proto::ConnectionOffer offer = relay->offerFor(newConnectionId());
    offer.set_session_type(proto::SESSION_TYPE_FILE_TRANSFER);
    application.sendOffer(offer);
    test::RelayEnd viewer(loop_.taskRunner());
    proto::ConnectionOffer viewer_offer = offer;
    viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
    ASSERT_TRUE(viewer.connect(viewer_offer));
    viewer.listen();
    proto::FileRequest request;
    request.mutable_file_list_request()->set_path("/");
    viewer.send(request);
    ASSERT_TRUE(viewer.waitForMessages(1));
    EXPECT_EQ(viewer.received<proto::FileReply>().front().error_code(), proto::FILE_ERROR_SUCCESS);

    // The agent the session reports: another run's agent of the same user and mode may run
    // beside this one.
    const pid_t agent = static_cast<pid_t>(sessions_.back()->fileAgentProcessId());
    ASSERT_GT(agent, 0);
    struct stat info;
    ASSERT_EQ(::stat(("/proc/" + std::to_string(agent)).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, test::AgentTestEnvironment::nobodyUid());
    EXPECT_NE(base::test::readProcFile(agent, "cmdline").find(std::string("--files") + '\0'),
              std::string::npos);
    ASSERT_GT(agent, 0);

    sessions_.back()->stop(FROM_HERE);
    EXPECT_TRUE(base::test::runLoopUntil([agent] { return ::kill(agent, 0) != 0; }));
    setAgentProgramForTesting(AgentKind::FILES, {});
}

} // namespace
} // namespace host
