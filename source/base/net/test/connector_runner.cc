/*
 * Runs one connector coroutine to its end or to a time limit and hands back what it did as a plain
 * value. runConnector owns the io_context, the stream and the result; runOnce gets references to
 * them, calls the connector, reads the socket's state and sends the probe. The calling thread
 * blocks throughout.
 */
#include "base/net/test/connector_runner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace base::test {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kRunTimeout{30};

asio::awaitable<void> runOnce(const ConnectorFunction& connector,
                              const proto::ConnectionOffer& offer, const std::string& probe,
                              TcpStream& stream, ConnectorResult& result)
{
    try
    {
        co_await connector(stream, offer);
    }
    catch (const boost::system::system_error& error)
    {
        // A connector failure still counts as finished; a run cut off by the time limit leaves
        // finished false and error empty.
        result.error = error.code();
        result.finished = true;
        co_return;
    }

    asio::ip::tcp::no_delay no_delay;
    boost::system::error_code option_error;
    stream.socket().get_option(no_delay, option_error);
    result.no_delay = !option_error && no_delay.value();

    if (!probe.empty())
    {
        co_await asio::async_write(stream, asio::buffer(probe),
                                   asio::as_tuple(asio::use_awaitable));
        std::string echoed(probe.size(), '\0');
        auto [error, size] = co_await asio::async_read(stream, asio::buffer(echoed),
                                                       asio::as_tuple(asio::use_awaitable));
        // A short read is not reported as an error: with a 4-byte probe and 3 bytes back, echoed
        // holds those 3.
        echoed.resize(size);
        result.echoed = echoed;
    }
    result.finished = true;
}

} // namespace

ConnectorResult runConnector(const ConnectorFunction& connector,
                             const proto::ConnectionOffer& offer, const std::string& probe)
{
    asio::io_context io_context;
    ConnectorResult result;
    {
        TcpStream stream(io_context);
        asio::co_spawn(io_context, runOnce(connector, offer, probe, stream, result),
                       asio::detached);
        // Returns early once the coroutine has ended and no work is left.
        io_context.run_for(kRunTimeout);
    }
    return result;
}

} // namespace base::test
