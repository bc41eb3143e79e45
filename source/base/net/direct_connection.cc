/*
 * Passes the offer's relay address and port to BaseConnection::connect after logging them; errors
 * thrown there leave this coroutine unchanged.
 */
#include "base/net/direct_connection.h"

#include "base/logging.h"
#include "proto/relay.pb.h"

namespace base {

// static
boost::asio::awaitable<void> DirectConnection::connect(TcpStream& stream,
                                                       const proto::ConnectionOffer& offer)
{
    const int32_t port = static_cast<int32_t>(offer.server_port());
    LOG(INFO) << "Connecting to " << offer.server_address() << ":" << port;
    co_await BaseConnection::connect(stream, offer.server_address(), port);
}

} // namespace base
