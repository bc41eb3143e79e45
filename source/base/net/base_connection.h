#ifndef BASE_NET_BASE_CONNECTION_H
#define BASE_NET_BASE_CONNECTION_H

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <string>

namespace proto {
class ConnectionOffer;
} // namespace proto

namespace base {

// The TCP stream that every relay connection rests on; the connectors make it lead to the relay.
using TcpStream = boost::beast::tcp_stream;

// Resolves a host name and connects a TCP stream to it. The connectors of this folder build on
// it; each runs as a coroutine on the stream's executor and ends by throwing a system error.
class BaseConnection
{
public:
    // Tries the resolved endpoints in the resolver's order until one accepts. Logs and throws the
    // resolver's or the socket's error.
    static boost::asio::awaitable<void> connect(TcpStream& stream, const std::string& host,
                                                int32_t port);

    // The first steps of both proxy connectors: connects to the offer's proxy, then logs the
    // relay that the tunnel is to reach.
    static boost::asio::awaitable<void> connectToProxy(TcpStream& stream,
                                                       const proto::ConnectionOffer& offer);
};

} // namespace base

#endif // BASE_NET_BASE_CONNECTION_H
