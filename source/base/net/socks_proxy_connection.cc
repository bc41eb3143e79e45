/*
 * Opens a SOCKS5 tunnel on a TCP stream. connect() first has the stream connected to the proxy,
 * checks the target port and then awaits connect_op(), which alternates writes and reads through
 * one shared buffer. Inside the handshake errors travel as return values; connect() logs them and
 * turns them into an exception. When it returns normally, the stream is ready to carry the
 * tunnel's data.
 */
#include "base/net/socks_proxy_connection.h"

#include "base/logging.h"
#include "base/net/socks_error.h"
#include "proto/relay.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>

namespace base {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPassword = 0x02;
// The user/password exchange has its own version number, so its request and answer start with
// 0x01, not with kVersion.
constexpr uint8_t kUserPasswordVersion = 0x01;
constexpr uint8_t kCommandConnect = 0x01;
// Requests use only the domain type; the IPv4 and IPv6 types are recognised in the proxy's reply.
constexpr uint8_t kAddressTypeIPv4 = 0x01;
constexpr uint8_t kAddressTypeDomain = 0x03;
constexpr uint8_t kAddressTypeIPv6 = 0x04;

// Every variable-length field travels with a one-byte length.
constexpr size_t kMaxFieldLength = 255;

// Four header bytes, the address and a two-byte port: 4 + 4 + 2 = 10 and 4 + 16 + 2 = 22.
constexpr size_t kIPv4ReplySize = 10;
constexpr size_t kIPv6ReplySize = 22;

// Makes each operation return its error with the byte count instead of throwing, so a read cut
// short by end of stream can still be judged by its count.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

using Result = std::pair<error_code, tcp::endpoint>;

// Taking an error_code lets asio's enumerators and socks::errors convert at the call; the endpoint
// is only a placeholder.
Result failure(error_code error)
{
    return {error, tcp::endpoint()};
}

} // namespace

namespace socks::detail {

// async_read asks this before each read how many more bytes it may take, and 0 ends the operation.
// After the first 4 bytes of an IPv4 reply it allows 18 more; once the total is 10, it stops.
size_t read_reply_cond::operator()(const error_code& error, size_t bytes_transferred) const
{
    if (error)
        return 0;
    // The count is tested first, so byte 3 is looked at only after the reply has overwritten what
    // the request left there.
    if (bytes_transferred == kIPv4ReplySize && (*buffer_)[3] == kAddressTypeIPv4)
        return 0;
    if (bytes_transferred >= kIPv6ReplySize)
        return 0;
    return kIPv6ReplySize - bytes_transferred;
}

// The reference parameters are used again after suspensions, so the caller must keep them alive
// until the coroutine ends. Each write completes before the next read reuses |buffer|.
asio::awaitable<Result> connect_op(TcpStream& stream, const domain_endpoint& target,
                                   const std::string& user, const std::string& password,
                                   work_buffer& buffer)
{
    // A length of 256 would become 0 in its one-byte field. The limit also keeps each message
    // within the buffer: two fields of 256 bytes would need 515 of its 513.
    if (target.host.size() > kMaxFieldLength || user.size() > kMaxFieldLength ||
        password.size() > kMaxFieldLength)
    {
        co_return failure(asio::error::invalid_argument);
    }

    buffer.fill(0);
    uint8_t* data = buffer.data();

    // Greeting: we offer "no authentication" and "user name and password".
    data[0] = kVersion;
    data[1] = 0x02;
    data[2] = kMethodNone;
    data[3] = kMethodUserPassword;
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(data, 4), kAsTuple);
    if (error)
        co_return failure(error);

    auto [read_error, read] = co_await asio::async_read(stream, asio::buffer(data, 2), kAsTuple);
    // End of stream is let through, so a reply cut to one byte ends as bad_reply_size; other
    // errors are returned as they are.
    if (read_error && read_error != asio::error::eof)
        co_return failure(read_error);
    if (read < 2)
        co_return failure(socks::bad_reply_size);
    if (data[0] != kVersion)
        co_return failure(socks::bad_reply_version);
    const uint8_t method = data[1];
    if (method != kMethodNone && method != kMethodUserPassword)
        co_return failure(socks::bad_authentication_server_choice);

    // Credentials are sent only when the proxy picks this method, even if they are empty. "alice"
    // and "secret" make 1 + 1 + 5 + 1 + 6 = 14 bytes.
    if (method == kMethodUserPassword)
    {
        size_t size = 0;
        data[size++] = kUserPasswordVersion;
        data[size++] = static_cast<uint8_t>(user.size());
        std::memcpy(data + size, user.data(), user.size());
        size += user.size();
        data[size++] = static_cast<uint8_t>(password.size());
        std::memcpy(data + size, password.data(), password.size());
        size += password.size();

        std::tie(error, written) =
            co_await asio::async_write(stream, asio::buffer(data, size), kAsTuple);
        if (error)
            co_return failure(error);

        // A connection lost here is judged by what arrived; a cancellation stays what it is.
        std::tie(read_error, read) =
            co_await asio::async_read(stream, asio::buffer(data, 2), kAsTuple);
        if (read_error == asio::error::operation_aborted)
            co_return failure(read_error);
        if (read < 2)
            co_return failure(socks::bad_reply_size);
        if (data[0] != kUserPasswordVersion)
            co_return failure(socks::bad_reply_version);
        if (data[1] != 0x00)
            co_return failure(socks::access_denied);
    }

    // For relay:443 this builds 12 bytes: five header bytes ending in the length 5, the name, then
    // the port as 0x01 0xBB, high byte first.
    size_t size = 0;
    data[size++] = kVersion;
    data[size++] = kCommandConnect;
    data[size++] = 0x00;
    data[size++] = kAddressTypeDomain;
    data[size++] = static_cast<uint8_t>(target.host.size());
    std::memcpy(data + size, target.host.data(), target.host.size());
    size += target.host.size();
    data[size++] = static_cast<uint8_t>(target.port >> 8);
    data[size++] = static_cast<uint8_t>(target.port & 0xFF);

    std::tie(error, written) =
        co_await asio::async_write(stream, asio::buffer(data, size), kAsTuple);
    if (error)
        co_return failure(error);

    std::tie(read_error, read) = co_await asio::async_read(
        stream, asio::buffer(data, kIPv6ReplySize), read_reply_cond(buffer), kAsTuple);
    if (read_error && read_error != asio::error::eof)
        co_return failure(read_error);

    // The size is judged before the reply code, so a refusal of any other length also ends as
    // bad_reply_size.
    if (read != kIPv4ReplySize && read != kIPv6ReplySize)
        co_return failure(socks::bad_reply_size);
    if (data[0] != kVersion)
        co_return failure(socks::bad_reply_version);

    // Codes 1 to 8 equal their enumerators; higher ones become 255. Without that, a reply byte of
    // 90 would turn into request_granted, which does not count as a failure.
    int reply = data[1];
    if (reply != socks::succeeded)
    {
        if (reply > socks::address_type_not_supported)
            reply = socks::unassigned;
        co_return failure(socks::make_error_code(static_cast<socks::errors>(reply)));
    }

    const uint8_t address_type = data[3];
    if (address_type == kAddressTypeIPv4)
    {
        // An IPv4 reply with 12 extra bytes also reaches 22, which the size test above lets
        // through.
        if (read != kIPv4ReplySize)
            co_return failure(socks::bad_reply_size);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), data + 4, bytes.size());
        // The port arrives high byte first: 0x12 0x34 gives 0x1234, or 4660.
        const uint16_t port = static_cast<uint16_t>((data[8] << 8) | data[9]);
        co_return Result(error_code(), tcp::endpoint(asio::ip::address_v4(bytes), port));
    }
    if (address_type == kAddressTypeIPv6)
    {
        if (read != kIPv6ReplySize)
            co_return failure(socks::bad_reply_size);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), data + 4, bytes.size());
        const uint16_t port = static_cast<uint16_t>((data[20] << 8) | data[21]);
        co_return Result(error_code(), tcp::endpoint(asio::ip::address_v6(bytes), port));
    }
    // Domain names end here too, as the read condition knows no length for them.
    co_return failure(socks::bad_address_type);
}

} // namespace socks::detail

// static
asio::awaitable<void> SOCKSProxyConnection::connect(TcpStream& stream,
                                                    const proto::ConnectionOffer& offer)
{
    // The handshake needs a connected stream. An exception from this step leaves connect() at
    // once, past the logging below.
    co_await BaseConnection::connectToProxy(stream, offer);

    error_code error;
    // A port outside 1..65535 would silently reach another port once cut to 16 bits.
    if (offer.server_port() == 0 || offer.server_port() > 0xFFFF)
    {
        error = asio::error::invalid_argument;
    }
    else
    {
        // The buffer and the target live in this coroutine's frame, and so outlast the awaited
        // handshake that refers to them.
        socks::detail::work_buffer buffer;
        socks::detail::domain_endpoint target{offer.server_address(),
                                              static_cast<uint16_t>(offer.server_port())};
        const proto::ProxyInfo& proxy = offer.proxy_info();
        tcp::endpoint bound;
        std::tie(error, bound) = co_await socks::detail::connect_op(
            stream, target, proxy.proxy_login(), proxy.proxy_password(), buffer);
    }

    if (error)
    {
        LOG(WARNING) << "Failed to connect: " << error.message();
        throw boost::system::system_error(error);
    }
}

} // namespace base
