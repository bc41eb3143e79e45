#include "base/net/direct_connection.h"

#include "base/net/test/connector_runner.h"
#include "base/net/test/scripted_server.h"
#include "proto/relay.pb.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// A connection carries requests and answers one message at a time (a file copy's packets, the
// relay's registration): each message must leave at once, not wait for the acknowledgement of
// the one before, which the peer delays.
TEST(DirectConnectionTest, SendsWithoutNaglesDelay)
{
    test::ScriptedServer server([](int /* fd */) {});

    proto::ConnectionOffer offer;
    offer.set_server_address("127.0.0.1");
    offer.set_server_port(server.port());
    const test::ConnectorResult result = test::runConnector(&DirectConnection::connect, offer);

    ASSERT_TRUE(result.finished);
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_TRUE(result.no_delay);
}

} // namespace
} // namespace base
