#ifndef BASE_NET_TEST_CONNECTOR_RUNNER_H
#define BASE_NET_TEST_CONNECTOR_RUNNER_H

#include "base/net/base_connection.h"

#include <boost/system/error_code.hpp>

#include <functional>
#include <string>

namespace proto {
class ConnectionOffer;
} // namespace proto

namespace base::test {

using ConnectorFunction = std::function<boost::asio::awaitable<void>(
    TcpStream& stream, const proto::ConnectionOffer& offer)>;

struct ConnectorResult
{
    bool finished = false;
    // What the connector threw; empty on success.
    boost::system::error_code error;
    // What came back through the tunnel for the probe.
    std::string echoed;
    // Whether the connected socket sends without Nagle's delay (TCP_NODELAY).
    bool no_delay = false;
};

// Runs |connector| for |offer| on a private io_context; on success writes |probe| through the
// stream and reads as many bytes back (an echo server behind the tunnel returns them).
ConnectorResult runConnector(const ConnectorFunction& connector,
                             const proto::ConnectionOffer& offer,
                             const std::string& probe = std::string());

} // namespace base::test

#endif // BASE_NET_TEST_CONNECTOR_RUNNER_H
