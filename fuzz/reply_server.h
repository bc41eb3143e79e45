// A TCP server on 127.0.0.1 that answers the next connection with given bytes: the proxy in the
// proxy-reply fuzz targets.

#ifndef FUZZ_REPLY_SERVER_H
#define FUZZ_REPLY_SERVER_H

#include "base/net/base_connection.h"
#include "proto/relay.pb.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzz {

class ReplyServer
{
public:
    ReplyServer() : acceptor_(io_context_, {boost::asio::ip::address_v4::loopback(), 0}) {}

    // Runs |connector| against this server, which writes |reply| (all of it, at once) to the
    // connection, ends its side, and reads whatever the client writes until the client closes.
    // Answers whether the connector finished without an exception.
    bool run(
        const std::string& reply,
        std::function<boost::asio::awaitable<void>(base::TcpStream&, const proto::ConnectionOffer&)>
            connector,
        const proto::ConnectionOffer& offer)
    {
        namespace asio = boost::asio;
        asio::co_spawn(io_context_, serve(reply), asio::detached);

        bool succeeded = false;
        auto client = [&]() -> asio::awaitable<void> {
            base::TcpStream stream(io_context_);
            try
            {
                co_await connector(stream, offer);
                succeeded = true;
            }
            catch (const std::exception&)
            {}
        };
        asio::co_spawn(io_context_, client(), asio::detached);

        io_context_.restart();
        io_context_.run();
        return succeeded;
    }

    // An offer whose proxy is this server and whose relay is |host|:443.
    proto::ConnectionOffer offer(proto::ProxyInfo::Type type, const std::string& host) const
    {
        proto::ConnectionOffer offer;
        offer.set_server_address(host);
        offer.set_server_port(443);
        proto::ProxyInfo* proxy = offer.mutable_proxy_info();
        proxy->set_type(type);
        proxy->set_proxy_address("127.0.0.1");
        proxy->set_proxy_port(acceptor_.local_endpoint().port());
        return offer;
    }

private:
    boost::asio::awaitable<void> serve(std::string reply)
    {
        namespace asio = boost::asio;
        boost::system::error_code error;
        asio::ip::tcp::socket socket =
            co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return;
        co_await asio::async_write(socket, asio::buffer(reply),
                                   asio::redirect_error(asio::use_awaitable, error));
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
        // Read to the client's end, so that closing sends no reset over the reply.
        std::array<uint8_t, 1024> sink;
        while (!error)
        {
            co_await socket.async_read_some(asio::buffer(sink),
                                            asio::redirect_error(asio::use_awaitable, error));
        }
    }

    boost::asio::io_context io_context_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

} // namespace fuzz

#endif // FUZZ_REPLY_SERVER_H
