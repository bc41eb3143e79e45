/*
 * Builds a session over TLS on top of TCP, using the caller's context, and starts it; the TLS
 * handshake itself is left to the session's run() coroutine.
 */
#include "base/net/test/test_relay_session.h"

namespace base::test {

std::shared_ptr<RelaySession> startSecureSession(TestRelay::Impl* relay,
                                                 boost::asio::ip::tcp::socket socket,
                                                 boost::asio::ssl::context& context)
{
    using relay_internal::Session;
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    auto session = std::make_shared<Session<Stream>>(
        relay, Stream(boost::beast::tcp_stream(std::move(socket)), context));
    session->start();
    return session;
}

} // namespace base::test
