#include "base/net/websocket_channel.h"

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/net/direct_connection.h"
#include "base/net/http_proxy_connection.h"
#include "base/net/socks_error.h"
#include "base/net/socks_proxy_connection.h"
#include "base/net/websocket_channel_impl.h"

namespace base {

namespace websocket_internal {

// Errors of the Linux network stack and of the libraries, turned into the channel's codes.
NetworkChannel::ErrorCode mapError(const error_code& error)
{
    const auto& system = boost::system::system_category();

    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again)
        return NetworkChannel::SPECIFIED_HOST_NOT_FOUND;
    if (error == error_code(ECONNREFUSED, system))
        return NetworkChannel::CONNECTION_REFUSED;
    if (error == error_code(EADDRINUSE, system))
        return NetworkChannel::ADDRESS_IN_USE;
    if (error == error_code(ETIMEDOUT, system) || error == beast::error::timeout)
        return NetworkChannel::SOCKET_TIMEOUT;
    if (error == error_code(EHOSTUNREACH, system))
        return NetworkChannel::ADDRESS_NOT_AVAILABLE;
    if (error == asio::ssl::error::stream_truncated)
        return NetworkChannel::REMOTE_HOST_CLOSED;
    if (error == error_code(ECONNRESET, system) || error == error_code(EPIPE, system))
        return NetworkChannel::REMOTE_HOST_CLOSED;
    if (error == asio::error::eof)
        return NetworkChannel::REMOTE_HOST_CLOSED;
    // Reached only when the relay closed the WebSocket; a close of our own is never reported.
    if (error == websocket::error::closed)
        return NetworkChannel::REMOTE_HOST_CLOSED;
    if (error == error_code(ENETDOWN, system))
        return NetworkChannel::NETWORK_ERROR;
    if (error == HTTPProxyConnection::accessDeniedError() || error == socks::access_denied)
        return NetworkChannel::ACCESS_DENIED;
    return NetworkChannel::UNKNOWN;
}

bool isIpLiteral(const std::string& host)
{
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

} // namespace websocket_internal

// static
std::shared_ptr<NetworkChannel> NetworkChannel::create(const proto::ConnectionOffer& offer)
{
    MessageLoop* loop = MessageLoop::current();
    CHECK(loop);
    CHECK_EQ(loop->type(), MessageLoop::TYPE_ASIO);
    asio::io_context& io_context = loop->pumpAsio()->ioContext();

    PlainWebSocketChannel::Connector connector;
    if (!offer.has_proxy_info() || offer.proxy_info().type() == proto::ProxyInfo::DIRECT)
        connector = &DirectConnection::connect;
    else if (offer.proxy_info().type() == proto::ProxyInfo::HTTP)
        connector = &HTTPProxyConnection::connect;
    else
        connector = &SOCKSProxyConnection::connect;

    if (offer.has_use_tls() && !offer.use_tls())
        return std::make_shared<PlainWebSocketChannel>(io_context, std::move(connector), offer);
    return std::make_shared<SecureWebSocketChannel>(io_context, std::move(connector), offer);
}

} // namespace base
