#ifndef BASE_NET_DIRECT_CONNECTION_H
#define BASE_NET_DIRECT_CONNECTION_H

#include "base/net/base_connection.h"

namespace proto {
class ConnectionOffer;
} // namespace proto

namespace base {

// Connects the relay connection's TCP stream straight to the relay named in the offer.
class DirectConnection
{
public:
    // The offer must outlive the coroutine. Throws the resolver's or the socket's error.
    static boost::asio::awaitable<void> connect(TcpStream& stream,
                                                const proto::ConnectionOffer& offer);
};

} // namespace base

#endif // BASE_NET_DIRECT_CONNECTION_H
