#ifndef BASE_NET_HTTP_PROXY_CONNECTION_H
#define BASE_NET_HTTP_PROXY_CONNECTION_H

#include "base/net/base_connection.h"

#include <boost/system/error_code.hpp>

#include <optional>
#include <string>

namespace proto {
class ConnectionOffer;
} // namespace proto

namespace base {

// Connects the relay connection's TCP stream to an HTTP proxy and opens a tunnel to the relay
// with the CONNECT method.
class HTTPProxyConnection
{
public:
    // The offer must outlive the coroutine. Throws a socket or HTTP parser error; a proxy that
    // refuses the credentials (401 or 407) ends with accessDeniedError(), any other status but
    // 200 with connection refused.
    static boost::asio::awaitable<void> connect(TcpStream& stream,
                                                const proto::ConnectionOffer& offer);

    // The CONNECT request for the offer, or nothing when the relay's host or port cannot be
    // written into a request line safely (not a host name or IP literal, or a port outside
    // 1..65535).
    static std::optional<std::string> buildRequest(const proto::ConnectionOffer& offer);

    // The error with which a proxy's refusal of the credentials ends the connector.
    static boost::system::error_code accessDeniedError();
};

} // namespace base

#endif // BASE_NET_HTTP_PROXY_CONNECTION_H
