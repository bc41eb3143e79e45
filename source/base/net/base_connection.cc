#include "base/net/base_connection.h"

#include "base/logging.h"
#include "proto/relay.pb.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace base {

namespace asio = boost::asio;

// static
asio::awaitable<void> BaseConnection::connect(TcpStream& stream, const std::string& host,
                                              int32_t port)
{
    boost::system::error_code error;

    // A failure here is the channel's to report, with its reason, once: these lines are the
    // log's detail (warnings, which a terminal does not show).
    asio::ip::tcp::resolver resolver(stream.get_executor());
    auto endpoints = co_await resolver.async_resolve(
        host, std::to_string(port), asio::redirect_error(asio::use_awaitable, error));
    if (error)
    {
        LOG(WARNING) << "Resolve failed: " << error.message();
        throw boost::system::system_error(error);
    }

    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
    if (error)
    {
        LOG(WARNING) << "Connect failed: " << error.message();
        throw boost::system::system_error(error);
    }

    // Every message goes out whole at once: with Nagle's algorithm the last short segment of a
    // message waits for the peer's acknowledgement of the ones before it, which the peer delays
    // (tens of milliseconds), and a request-and-answer exchange such as a file copy stalls on
    // each message.
    stream.socket().set_option(asio::ip::tcp::no_delay(true), error);
    if (error)
        LOG(WARNING) << "Unable to turn off Nagle's algorithm: " << error.message();
}

// static
asio::awaitable<void> BaseConnection::connectToProxy(TcpStream& stream,
                                                     const proto::ConnectionOffer& offer)
{
    const proto::ProxyInfo& proxy = offer.proxy_info();
    const int32_t proxy_port = static_cast<int32_t>(proxy.proxy_port());
    LOG(INFO) << "Connecting to " << proxy.proxy_address() << ":" << proxy_port;
    co_await connect(stream, proxy.proxy_address(), proxy_port);

    LOG(INFO) << "Target host " << offer.server_address() << ":"
              << static_cast<int32_t>(offer.server_port());
}

} // namespace base
