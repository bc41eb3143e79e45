#ifndef BASE_NET_SOCKS_PROXY_CONNECTION_H
#define BASE_NET_SOCKS_PROXY_CONNECTION_H

#include "base/net/base_connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace proto {
class ConnectionOffer;
} // namespace proto

namespace base {

namespace socks::detail {

// The largest message, the user/password request, needs 3 + 255 + 255 bytes.
inline constexpr size_t kWorkBufferSize = 513;
using work_buffer = std::array<uint8_t, kWorkBufferSize>;

// The tunnel's target; it always travels as a domain name, also when it is a numeric address.
struct domain_endpoint
{
    std::string host;
    uint16_t port = 0;
};

// Completion condition of the proxy's reply read: at most 22 bytes (an IPv6 reply), stopping
// early when exactly 10 bytes have arrived and they announce an IPv4 address.
class read_reply_cond
{
public:
    explicit read_reply_cond(const work_buffer& buffer) : buffer_(&buffer) {}

    size_t operator()(const boost::system::error_code& error, size_t bytes_transferred) const;

private:
    const work_buffer* buffer_;
};

// The SOCKS5 handshake (greeting, optional user/password, CONNECT) over a connected stream.
// Completes with the error (success included) and the endpoint the proxy reports as bound.
// Names, user names and passwords longer than 255 bytes are refused before anything is sent.
boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::endpoint>>
connect_op(TcpStream& stream, const domain_endpoint& target, const std::string& user,
           const std::string& password, work_buffer& buffer);

} // namespace socks::detail

// Connects the relay connection's TCP stream to a SOCKS5 proxy and has it open a tunnel to the
// relay.
class SOCKSProxyConnection
{
public:
    // The offer must outlive the coroutine. Throws a socket error or a "base.socks" error.
    static boost::asio::awaitable<void> connect(TcpStream& stream,
                                                const proto::ConnectionOffer& offer);
};

} // namespace base

#endif // BASE_NET_SOCKS_PROXY_CONNECTION_H
