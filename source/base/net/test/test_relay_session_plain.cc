/*
 * Builds a session over a bare TCP stream and starts it, once make_shared has given it the owner
 * that start() needs.
 */
#include "base/net/test/test_relay_session.h"

namespace base::test {

std::shared_ptr<RelaySession> startPlainSession(TestRelay::Impl* relay,
                                                boost::asio::ip::tcp::socket socket)
{
    using relay_internal::Session;
    using Stream = boost::beast::tcp_stream;
    auto session = std::make_shared<Session<Stream>>(relay, Stream(std::move(socket)));
    session->start();
    return session;
}

} // namespace base::test
