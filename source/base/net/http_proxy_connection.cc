/*
 * Asks an HTTP proxy for a tunnel to the relay. connect() first reaches the proxy over TCP, then
 * sends the CONNECT request that buildRequest() assembles from the offer, and finally reads the
 * response header. Status 200 ends the coroutine normally; a failed step or another status is
 * thrown as a system error. The helpers vet the target host and encode the credentials before
 * either enters the request text.
 */
#include "base/net/http_proxy_connection.h"

#include "base/base64.h"
#include "base/logging.h"
#include "proto/relay.pb.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <cctype>

namespace base {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Bounds the response header in bytes: a longer one makes the read fail instead of growing the
// buffer further.
constexpr uint32_t kHeaderLimit = 8192;
constexpr unsigned kStatusOk = 200;
constexpr unsigned kStatusUnauthorized = 401;
constexpr unsigned kStatusProxyAuthRequired = 407;

// DNS limits for a name and for one of its labels.
constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

class ProxyErrorCategory final : public boost::system::error_category
{
public:
    const char* name() const noexcept final { return "base.http_proxy"; }
    // The category has a single error, so the value is ignored.
    std::string message(int) const final { return "Proxy refused the credentials"; }
};

const ProxyErrorCategory& proxyErrorCategory()
{
    // Error codes keep a pointer to their category and compare by it, so one instance must serve
    // them all and outlive them.
    static const ProxyErrorCategory instance;
    return instance;
}

std::string basicCredentials(const std::string& login, const std::string& password)
{
    // The colon is present even when one part is empty: login "user" without a password encodes
    // "user:".
    const std::string plain = login + ":" + password;
    std::string encoded(base64EncodedBufferSize(plain.size()), '\0');
    const size_t length =
        base64Encode(encoded.data(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    // The string was sized before encoding; this cuts it to the length actually written.
    encoded.resize(length);
    return encoded;
}

bool isValidHostName(const std::string& host)
{
    if (host.empty() || host.size() > kMaxHostNameLength)
        return false;

    size_t label_length = 0;
    for (char ch : host)
    {
        if (ch == '.')
        {
            // An empty label is refused, so ".a", "a..b" and "." fail, while a single trailing dot
            // as in "a." passes.
            if (label_length == 0)
                return false;
            label_length = 0;
            continue;
        }
        // std::isalnum is undefined for negative values, which a plain char above 0x7f can have.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
        if (++label_length > kMaxLabelLength)
            return false;
    }
    return true;
}

// The host part of the request line: a host name or IPv4 literal as it is, an IPv6 literal in
// brackets. Nothing for anything else, so no outside text can add lines to the request.
std::optional<std::string> requestHost(const std::string& address)
{
    std::string candidate = address;
    // Brackets come off before parsing, since make_address takes the bare literal: "[::1]" is
    // parsed as "::1" and returned as "[::1]".
    if (candidate.size() > 2 && candidate.front() == '[' && candidate.back() == ']')
        candidate = candidate.substr(1, candidate.size() - 2);

    boost::system::error_code error;
    const asio::ip::address ip = asio::ip::make_address(candidate, error);
    if (!error)
    {
        if (ip.is_v6())
        {
            // A scope id would need escaping in a request line; the relay never needs one.
            if (ip.to_v6().scope_id() != 0)
                return std::nullopt;
            return "[" + ip.to_string() + "]";
        }
        return ip.to_string();
    }

    // Brackets were removed but no IP address was inside, as in "[example.com]".
    if (candidate != address)
        return std::nullopt;
    if (!isValidHostName(address))
        return std::nullopt;
    return address;
}

} // namespace

// static
boost::system::error_code HTTPProxyConnection::accessDeniedError()
{
    // The value must not be 0, or the code would test as success.
    return boost::system::error_code(1, proxyErrorCategory());
}

// static
std::optional<std::string> HTTPProxyConnection::buildRequest(const proto::ConnectionOffer& offer)
{
    const uint32_t port = offer.server_port();
    // The field is wider than a port number, so 65536 and above are refused here.
    if (port == 0 || port > 0xFFFF)
        return std::nullopt;

    std::optional<std::string> host = requestHost(offer.server_address());
    if (!host)
        return std::nullopt;

    const std::string target = *host + ":" + std::to_string(port);

    std::string request;
    request += "CONNECT " + target + " HTTP/1.1\r\n";
    request += "Host: " + target + "\r\n";

    const proto::ProxyInfo& proxy = offer.proxy_info();
    // Either field alone is enough to send the header; with both empty the proxy gets no
    // credentials.
    if (!proxy.proxy_login().empty() || !proxy.proxy_password().empty())
    {
        request += "Proxy-Authorization: Basic " +
                   basicCredentials(proxy.proxy_login(), proxy.proxy_password()) + "\r\n";
    }

    // The empty line ends the header; the request has no body.
    request += "\r\n";
    return request;
}

// static
asio::awaitable<void> HTTPProxyConnection::connect(TcpStream& stream,
                                                   const proto::ConnectionOffer& offer)
{
    co_await BaseConnection::connectToProxy(stream, offer);

    // The request may carry credentials: it is never logged.
    std::optional<std::string> request = buildRequest(offer);
    if (!request)
    {
        LOG(WARNING) << "Invalid target host or port for the proxy request";
        throw boost::system::system_error(asio::error::invalid_argument);
    }

    boost::system::error_code error;
    // The buffer only refers to the request's characters, so the string stays in the coroutine's
    // frame until the write completes.
    co_await asio::async_write(stream, asio::buffer(*request),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error)
    {
        LOG(WARNING) << "Write request failed: " << error.message();
        throw boost::system::system_error(error);
    }

    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    // Reading stops at the end of the header, which is all that is needed to judge the status.
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error)
    {
        LOG(WARNING) << "Read response failed: " << error.message();
        throw boost::system::system_error(error);
    }

    const unsigned status = parser.get().result_int();
    if (status != kStatusOk)
    {
        LOG(WARNING) << "Proxy response status: " << status;
        // Both statuses become one distinct error, which lets a caller tell refused credentials
        // from other refusals.
        if (status == kStatusUnauthorized || status == kStatusProxyAuthRequired)
            throw boost::system::system_error(accessDeniedError());
        // Not the cancellation that the channel's time limit produces: the proxy refused.
        throw boost::system::system_error(asio::error::connection_refused);
    }
}

} // namespace base
