/*
 * Checks the request text, the status handling and the tunnel of the HTTP CONNECT connector. The
 * request builder is tested alone against a table of exact strings, while the connector runs
 * against a scripted server on a loopback port and, at the end, against a real tinyproxy. The
 * tests share one helper that makes the offer, so a case differs in the relay address, the
 * credentials or the proxy's answer. Handlers of the scripted server hand what they read back to
 * the test through strings guarded by a mutex.
 */
#include "base/net/http_proxy_connection.h"

#include "base/net/test/connector_runner.h"
#include "base/net/test/scripted_server.h"
#include "base/test/test_process.h"
#include "base/test/test_proxies.h"
#include "base/test/scratch_dir.h"
#include "proto/relay.pb.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace base {
namespace {

using test::ScriptedServer;

proto::ConnectionOffer httpOffer(uint16_t proxy_port, const std::string& host, uint32_t port,
                                 const std::string& login = {}, const std::string& password = {})
{
    // The login and password are set even when empty; the first table below expects no
    // Proxy-Authorization line when both are.
    proto::ConnectionOffer offer;
    offer.set_server_address(host);
    offer.set_server_port(port);
    proto::ProxyInfo* proxy = offer.mutable_proxy_info();
    proxy->set_type(proto::ProxyInfo::HTTP);
    proxy->set_proxy_address("127.0.0.1");
    proxy->set_proxy_port(proxy_port);
    proxy->set_proxy_login(login);
    proxy->set_proxy_password(password);
    return offer;
}

TEST(HTTPProxyConnectionTest, BuildsOnlySafeRequests)
{
    struct Case
    {
        std::string host;
        // Wider than a real port so that 65536 reaches the builder as it is; in 16 bits it would
        // wrap to 0 and repeat the case before it.
        uint32_t port;
        std::string login;
        std::string password;
        const char* expected; // null: refused
    };
    // Credentials are the Base64 of "login:password", so an empty login with password "p" encodes
    // ":p" as OnA=. A bare IPv6 literal gains brackets and a bracketed one keeps its own, while
    // "[relay]" is refused because brackets may hold only an address. The label of 64 letters is
    // one over the DNS limit of 63.
    const Case kCases[] = {
        {"relay.example.com", 443, "", "",
         "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n\r\n"},
        {"relay.example.com", 443, "alice", "secret",
         "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n"
         "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n"},
        {"10.0.0.1", 8080, "", "p",
         "CONNECT 10.0.0.1:8080 HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n"
         "Proxy-Authorization: Basic OnA=\r\n\r\n"},
        {"::1", 443, "", "", "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"},
        {"[2001:db8::1]", 443, "", "",
         "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
        {"relay\r\nX-Injected: 1", 443, "", "", nullptr},
        {"relay example", 443, "", "", nullptr},
        {"relay:80", 443, "", "", nullptr},
        {"", 443, "", "", nullptr},
        {"a..b", 443, "", "", nullptr},
        {std::string(64, 'a') + ".com", 443, "", "", nullptr},
        {"[relay]", 443, "", "", nullptr},
        {"relay", 0, "", "", nullptr},
        {"relay", 65536, "", "", nullptr},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        // Proxy port 1 is arbitrary: the expected text names the relay, not the proxy, and no
        // connection is opened here.
        const std::optional<std::string> request =
            HTTPProxyConnection::buildRequest(httpOffer(1, c.host, c.port, c.login, c.password));
        if (!c.expected)
        {
            EXPECT_FALSE(request.has_value());
            continue;
        }
        // Must be an ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(*request, c.expected);
    }
}

TEST(HTTPProxyConnectionTest, JudgesTheProxyStatus)
{
    struct Case
    {
        const char* response;
        boost::system::error_code expected;
    };
    // An empty error code means success. The 204 case shows that another 2xx status is not enough
    // to open the tunnel.
    const Case kCases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", {}},
        // The body is not read: the tunnel begins right after the header.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {}},
        {"HTTP/1.0 204 No Content\r\n\r\n", boost::asio::error::connection_refused},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", boost::asio::error::connection_refused},
        {"HTTP/1.1 999 Whatever\r\n\r\n", boost::asio::error::connection_refused},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         HTTPProxyConnection::accessDeniedError()},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", HTTPProxyConnection::accessDeniedError()},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.response);
        // Declared before the server, whose handler holds references to both, so they are
        // destroyed after it.
        std::mutex lock;
        std::string request;
        ScriptedServer proxy([&](int fd) {
            std::string header = ScriptedServer::readHeader(fd);
            {
                // The request is stored before the answer is sent, so it is in place once the
                // connector has seen the status. The inner block releases the lock before the
                // write.
                std::scoped_lock hold(lock);
                request = header;
            }
            ScriptedServer::writeAll(fd, c.response);
        });

        const test::ConnectorResult result = test::runConnector(
            &HTTPProxyConnection::connect, httpOffer(proxy.port(), "relay", 443, "u", "p"));
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.error, c.expected) << result.error.message();
        std::scoped_lock hold(lock);
        // The credentials go out with the first request, without waiting for a 407; dTpw is the
        // Base64 of "u:p".
        EXPECT_EQ(request,
                  "CONNECT relay:443 HTTP/1.1\r\nHost: relay:443\r\n"
                  "Proxy-Authorization: Basic dTpw\r\n\r\n");
    }
}

TEST(HTTPProxyConnectionTest, RefusesAnOversizedResponseHeader)
{
    ScriptedServer proxy([](int fd) {
        ScriptedServer::readHeader(fd);
        // The header is complete and its status is 200, so its length of over 9000 bytes is the
        // one reason to refuse it.
        ScriptedServer::writeAll(
            fd, "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(9000, 'x') + "\r\n\r\n");
    });
    const test::ConnectorResult result =
        test::runConnector(&HTTPProxyConnection::connect, httpOffer(proxy.port(), "relay", 443));
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.error);
    // A cancelled run must not pass for a refusal of the header.
    EXPECT_NE(result.error, boost::asio::error::operation_aborted);
}

TEST(HTTPProxyConnectionTest, RefusesAnUnsafeTargetBeforeWriting)
{
    std::mutex lock;
    std::string received;
    ScriptedServer proxy([&](int fd) {
        // One byte is enough to ask for: anything the connector wrote would leave the string
        // non-empty.
        std::string data = ScriptedServer::readExactly(fd, 1);
        std::scoped_lock hold(lock);
        received = data;
    });
    const test::ConnectorResult result = test::runConnector(
        &HTTPProxyConnection::connect, httpOffer(proxy.port(), "relay\r\nX: y", 443));
    EXPECT_EQ(result.error, boost::asio::error::invalid_argument);
    std::scoped_lock hold(lock);
    EXPECT_TRUE(received.empty());
}

// Through Debian's tinyproxy (which answers a wrong password with 401) to an echo server.
TEST(HTTPProxyConnectionTest, TunnelsThroughTinyproxy)
{
    test::ScratchDir dir;
    // One echo server serves all the cases; the proxy is started anew in each, as its credentials
    // differ.
    test::EchoServer target;

    struct Case
    {
        const char* name;
        std::string proxy_user;
        std::string proxy_password;
        std::string login;
        std::string password;
        boost::system::error_code expected;
    };
    const Case kCases[] = {
        {"without authentication", "", "", "", "", {}},
        {"with Basic authentication", "alice", "secret", "alice", "secret", {}},
        {"with a wrong password", "alice", "secret", "alice", "wrong",
         HTTPProxyConnection::accessDeniedError()},
        {"without credentials where they are needed", "alice", "secret", "", "",
         HTTPProxyConnection::accessDeniedError()},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        auto proxy = test::TinyProxy::start(dir.path(), c.proxy_user, c.proxy_password);
        // A failed ASSERT leaves the whole test, so the remaining cases are skipped when the proxy
        // does not start.
        ASSERT_TRUE(proxy);

        const test::ConnectorResult result = test::runConnector(
            &HTTPProxyConnection::connect,
            httpOffer(proxy->port(), "127.0.0.1", target.port(), c.login, c.password),
            "through the tunnel");
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.error, c.expected) << result.error.message();
        // The echo is compared just for the cases that expect a tunnel, as a refused one has no
        // path to the target.
        if (!c.expected)
        {
            EXPECT_EQ(result.echoed, "through the tunnel");
        }
    }
}

} // namespace
} // namespace base
