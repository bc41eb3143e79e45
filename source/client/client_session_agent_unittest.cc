// The session agent's dispatch of the application's orders, through a real Pallik process: what
// the application gets back and what the client logs.

#include "client/test/fake_application.h"

#include "base/message_loop/message_loop.h"

#include <functional>

#include <gtest/gtest.h>

namespace client {
namespace {

using proto::internal::AppToClientSession;
using proto::internal::ClientSessionControl;
using test::FakeApplication;

void create(FakeApplication& app, proto::SessionType type)
{
    app.sendSessionControl(ClientSessionControl::CREATE, type);
}

// The agent acts on a destroy order only when the type is SESSION_TYPE_ALL; with another type it
// logs "Wrong session type" and keeps its sessions.
void destroy(FakeApplication& app, proto::SessionType type)
{
    app.sendSessionControl(ClientSessionControl::DESTROY, type);
}

void sendWindowMessage(FakeApplication& app)
{
    AppToClientSession message;
    // Calling the mutable accessors is enough to select the payload case, so the agent takes the
    // desktop manager branch although the mouse event itself is left empty.
    message.mutable_window_to_desktop_manager()->mutable_mouse_event();
    app.send(message);
}

// No relay is needed for these: an offer that is refused never connects.
proto::ConnectionOffer unusedOffer()
{
    proto::ConnectionOffer offer;
    offer.set_server_address("127.0.0.1");
    offer.set_server_port(1);
    offer.mutable_request()->set_connection_id(std::string(16, '\x01'));
    return offer;
}

// Each case's orders go to one client in turn. A DESTROY 31 after them answers with statistics
// once everything before it is handled, and leaves no session for the next case.
TEST(ClientSessionAgentTest, OrdersAndWhatComesBack)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    // Declared after the loop, so it is destroyed before it.
    FakeApplication app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForConnection());

    const struct
    {
        const char* what;
        std::function<void(FakeApplication&)> orders;
        // Each entry is searched for on its own, in no particular order. A warning is split into
        // its severity with the file name and its text, so whatever the log puts between the two
        // is not pinned.
        std::vector<std::string> log_lines;
        std::vector<std::string> absent_lines;
    } kCases[] = {
        {"DESTROY 31 without sessions", [](FakeApplication&) {}, {}, {" W ", " E "}},
        {"an offer before CREATE 1",
         [](FakeApplication& app) { app.sendOffer(unusedOffer()); },
         {"E client_session_agent.cc", "] Connection request received but there is no session"},
         {"Starting connection"}},
        {"CREATE 1 twice",
         [](FakeApplication& app) {
             create(app, proto::SESSION_TYPE_DESKTOP_MANAGE);
             // The second order finds the session in place, so the agent logs a warning and
             // returns without replacing it.
             create(app, proto::SESSION_TYPE_DESKTOP_MANAGE);
         },
         {"Creating desktop manager session", "W client_session_agent.cc",
          "] Desktop Manager session already exists"},
         {}},
        {"DESTROY 1 and DESTROY 4 leave the session",
         [](FakeApplication& app) {
             create(app, proto::SESSION_TYPE_DESKTOP_MANAGE);
             destroy(app, proto::SESSION_TYPE_DESKTOP_MANAGE);
             destroy(app, proto::SESSION_TYPE_FILE_TRANSFER);
             // This shows that the session survived: "already exists" is logged only while the
             // agent still holds a desktop manager.
             create(app, proto::SESSION_TYPE_DESKTOP_MANAGE);
         },
         {"] Wrong session type", "] Desktop Manager session already exists"},
         {"ClientDesktopManager::~ClientDesktopManager] Dtor"}},
        {"CREATE of another type",
         [](FakeApplication& app) { create(app, proto::SESSION_TYPE_DATA_TRANSFER); },
         {"W client_session_agent.cc", "] Wrong session type"},
         {}},
        {"a window message without its session",
         [](FakeApplication& app) { sendWindowMessage(app); },
         {"W client_session_agent.cc", "] Window message received but there is no session"},
         {}},
        {"a window message goes to its session",
         [](FakeApplication& app) {
             create(app, proto::SESSION_TYPE_DESKTOP_MANAGE);
             // The session has had no offer, so it has no channel to send on. Its complaint about
             // that is the sign that the message was handed on to it.
             sendWindowMessage(app);
         },
         {"] sendMessage called but channel not initialized"},
         {" E "}},
        {"CREATE 4 without a desktop manager",
         [](FakeApplication& app) { create(app, proto::SESSION_TYPE_FILE_TRANSFER); },
         {"Creating file manager session", "W client_session_agent.cc",
          "] Desktop Manager session is not started"},
         {"ClientFileManager"}},
        {"CREATE 4 beside a desktop manager that was never offered a connection",
         [](FakeApplication& app) {
             // Here the desktop manager exists but its state is not STARTED, so the agent returns
             // before it makes a file manager.
             create(app, proto::SESSION_TYPE_DESKTOP_MANAGE);
             create(app, proto::SESSION_TYPE_FILE_TRANSFER);
         },
         {"] Desktop Manager session is not started"},
         {"ClientFileManager"}},
        {"a message without a case",
         [](FakeApplication& app) {
             // These bytes parse, but they set no payload known to the agent, so the switch ends
             // in PAYLOAD_NOT_SET.
             app.sendBytes({0x48, 0x05});
         },
         {"W client_session_agent.cc", "] Unknown message from the IPC peer"},
         {}},
        {"bytes that are no message",
         [](FakeApplication& app) {
             // Parsing fails here, so the agent returns before the switch. The answer to the
             // barrier then shows that it still reads later messages.
             app.sendBytes({0xFF, 0xFF, 0xFF, 0xFF});
         },
         {"E client_session_agent.cc", "] Invalid message from App"},
         {}},
        {"the client's own report sent back",
         [](FakeApplication& app) {
             // The payload case is common, but it holds neither a control order nor an offer, so
             // the agent drops it without logging a warning or error.
             AppToClientSession message;
             message.mutable_common()->mutable_client_session_state()->set_session_type(
                 proto::SESSION_TYPE_DESKTOP_MANAGE);
             app.send(message);
         },
         {},
         {" W ", " E "}},
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        // The log text grows over the whole test. The length taken here cuts off what earlier
        // cases wrote.
        const size_t log_start = app.logText().size();

        c.orders(app);
        // The agent sends statistics even when it has no session, so this gets an answer in every
        // case.
        destroy(app, proto::SESSION_TYPE_ALL);

        std::optional<proto::internal::ClientSessionToApp> reply = app.waitForMessage();
        ASSERT_TRUE(reply) << app.logText().substr(log_start);
        // No session ever connected: nothing reports but the statistics, all of them zero but
        // the colour depth a desktop session always gives.
        EXPECT_EQ(test::describe(*reply), "statistics");
        // A copy, so that the colour depth can be cleared and the serialized size can then check
        // the remaining figures together, without naming them.
        proto::internal::SessionStatistics figures = reply->common().session_statistics();
        EXPECT_TRUE(figures.color_depth() == 0 || figures.color_depth() == 32);
        figures.clear_color_depth();
        EXPECT_EQ(figures.ByteSizeLong(), 0u);
        // Reports share one queue with the statistics, so an earlier report would have been taken
        // as the reply above. This looks for extra messages behind it.
        EXPECT_TRUE(app.takeMessages().empty());
        EXPECT_TRUE(app.isConnected());

        const std::string log = app.logText().substr(log_start);
        for (const std::string& line : c.log_lines)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        // What the case must not cause is looked for before the barrier, which destroys the
        // sessions.
        const std::string before_barrier = log.substr(0, log.find("Destroying all sessions"));
        // Searching the whole section would fail the DESTROY 1 case, because the barrier itself
        // causes the desktop manager's "Dtor" line. Without the marker, find gives npos and substr
        // keeps the full text.
        for (const std::string& line : c.absent_lines)
            EXPECT_EQ(before_barrier.find(line), std::string::npos) << line << "\n" << log;
    }

    // Closing the pipe makes the agent post a quit to its loop, which lets the client process end
    // by itself with code 0.
    app.closePipe();
    EXPECT_EQ(app.waitForExit(FakeApplication::kDefaultTimeout), 0);
}

} // namespace
} // namespace client
