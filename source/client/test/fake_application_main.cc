// orvinta_fake_app: plays the desktop application for one round of the client engine, for the
// demo. Starts Pallik on a pipe it serves, orders a desktop-manager session, offers it a relay
// connection, adds a file-manager session, destroys both, closes the pipe, and prints every
// message the client sends on the way.
//
//   orvinta_fake_app [--client=PALLIK] [--address=HOST --port=N [--plain]]
//
// Without an address it starts a TLS test relay of its own on loopback (with a certificate
// authority made for the run, which the client is told to trust).

#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/strings/unicode.h"
#include "base/uuid.h"
#include "client/test/fake_application.h"
#include "base/net/connection_id.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using client::test::FakeApplication;
using proto::internal::ClientSessionControl;

// Limits one wait for one message, not a whole step: the loops below start it anew with each
// message that comes.
constexpr std::chrono::seconds kStepTimeout{30};

void printUsage()
{
    std::fprintf(stderr,
                 "usage: orvinta_fake_app [--client=PALLIK] [--address=HOST --port=N [--plain]]\n");
}

// Adds what describe() leaves out of its short text: the id and reason of the server connection,
// or the byte counts of the statistics.
void print(const proto::internal::ClientSessionToApp& message)
{
    std::string line = "  <- " + client::test::describe(message);
    if (message.common().has_client_session_state())
    {
        const proto::ServerConnectionState& state =
            message.common().client_session_state().server_connection_state();
        line += " " + state.id();
        if (!state.reason().empty())
            line += ": " + state.reason();
    }
    if (message.common().has_session_statistics())
    {
        const proto::internal::SessionStatistics& statistics =
            message.common().session_statistics();
        line += ": " + std::to_string(statistics.bytes_received()) + " bytes received, " +
                std::to_string(statistics.bytes_sent()) + " bytes sent";
    }
    std::printf("%s\n", line.c_str());
    // Flushed for each message, so that piped output shows the progress at once and still holds it
    // when a later step waits for long.
    std::fflush(stdout);
}

// Prints the client's messages until one of |session_type| reaches |state|; false when an error
// state comes first or nothing comes in time.
bool waitForState(FakeApplication& app, proto::SessionType session_type,
                  proto::ConnectionState state)
{
    // Each message taken here is consumed, also one of another session, so a later wait cannot
    // find it again.
    for (;;)
    {
        std::optional<proto::internal::ClientSessionToApp> message =
            app.waitForMessage(kStepTimeout);
        if (!message)
            return false;
        print(*message);
        if (!message->common().has_client_session_state())
            continue;
        const auto& report = message->common().client_session_state();
        if (report.session_type() != session_type)
            continue;
        // Tested before the two failing states, so a caller could also wait for one of those.
        // Other states, such as CONNECTION_STATE_CONNECTING, keep the loop going.
        if (report.server_connection_state().state() == state)
            return true;
        if (report.server_connection_state().state() == proto::CONNECTION_STATE_RESPONSE_ERR ||
            report.server_connection_state().state() == proto::CONNECTION_STATE_DISCONNECTED)
            return false;
    }
}

// Unlike waitForState(), it does not stop at a disconnected or refused session: such states are
// printed and passed over, since they may come ahead of the statistics while sessions are being
// destroyed.
bool waitForStatistics(FakeApplication& app)
{
    for (;;)
    {
        std::optional<proto::internal::ClientSessionToApp> message =
            app.waitForMessage(kStepTimeout);
        if (!message)
            return false;
        print(*message);
        if (message->common().has_session_statistics())
            return true;
    }
}

// Answers 1 so that main() can return it directly; wrong arguments end with 2 instead.
int fail(const char* step)
{
    std::fprintf(stderr, "orvinta_fake_app: %s\n", step);
    return 1;
}

} // namespace

// Returning early is enough to clean up: the locals go in reverse order, first the application,
// which closes the pipe and ends a client still running, then the relay, then the loop.
int main(int argc, char** argv)
{
    FakeApplication::Options options;
    std::string address;
    long port = 0;
    bool plain = false;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // "--port=8060" splits into "--port" and "8060". Without "=", find() gives npos, so the
        // name is the whole argument and the value is empty; "--port" and "--port=" therefore both
        // end in the usage text. "--plain" is compared as a whole, so "--plain=1" is refused too.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
        if (name == "--client" && !value.empty())
            options.program = value;
        else if (name == "--address" && !value.empty())
            address = value;
        else if (name == "--port" && !value.empty())
            port = std::strtol(value.c_str(), nullptr, 10);
        else if (arg == "--plain")
            plain = true;
        else
        {
            printUsage();
            return 2;
        }
    }
    // strtol() answers 0 for text without leading digits, which this refuses along with a missing
    // port. Without an address the port is not checked, as the test relay's own port replaces it.
    if (!address.empty() && (port <= 0 || port > 65535))
    {
        printUsage();
        return 2;
    }

    // Made before the relay and the application, whose waits run it, and so destroyed after both.
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);

    // Has to be started before app.start(), because the client takes its environment when its
    // process is created. Declared outside the block below so that it lives through the whole
    // session.
    std::unique_ptr<base::test::TestRelay> relay;
    if (address.empty())
    {
        // Sets $ORVINTA_CA_FILE, which the client inherits.
        relay = base::test::startTlsRelay();
        if (!relay)
            return fail("the test relay did not start");
        address = "localhost";
        port = relay->port();
        std::printf("test relay (TLS) on localhost:%ld\n", port);
    }

    FakeApplication app;
    if (!app.start(options) || !app.waitForConnection())
        return fail("the client did not connect to the pipe");
    std::printf("client pid %d connected to pipe orvinta.%s\n", static_cast<int>(app.pid()),
                base::utf8FromWide(app.channelId()).c_str());

    std::printf("  -> create the desktop manager session\n");
    app.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);

    proto::ConnectionOffer offer;
    offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
    offer.set_server_address(address);
    offer.set_server_port(static_cast<uint32_t>(port));
    // Otherwise the field stays unset and the message's default applies.
    if (plain)
        offer.set_use_tls(false);
    // A new id for each run, so that two runs against one relay do not offer the same connection.
    offer.mutable_request()->set_connection_id(
        base::Uuid::fromString(base::Uuid::generate().toString()));
    offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
    std::printf("  -> offer: %s:%ld, connection id %s\n", address.c_str(), port,
                base::connectionIdToString(offer.request().connection_id()).c_str());
    app.sendOffer(offer);
    if (!waitForState(app, proto::SESSION_TYPE_DESKTOP_MANAGE, proto::CONNECTION_STATE_RESPONSE_OK))
        return fail("the desktop manager session was not accepted");

    std::printf("  -> create the file manager session\n");
    // No offer goes with this order: the client arranges the file manager's connection through the
    // desktop session, which must therefore still be up.
    app.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_FILE_TRANSFER);
    if (!waitForState(app, proto::SESSION_TYPE_FILE_TRANSFER, proto::CONNECTION_STATE_RESPONSE_OK))
        return fail("the file manager session was not accepted");

    std::printf("  -> destroy all sessions\n");
    // One order covers both sessions. The pipe stays open until the statistics have come, as they
    // arrive over it.
    app.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
    if (!waitForStatistics(app))
        return fail("no statistics came");

    std::printf("  -> close the pipe\n");
    app.closePipe();
    const int exit_code = app.waitForExit(kStepTimeout);
    std::printf("client exited with %d\n", exit_code);
    // waitForExit() gives -1 for a signal or a client still running after the timeout, which ends
    // in 1 here like any other non-zero code.
    return exit_code == 0 ? 0 : 1;
}
