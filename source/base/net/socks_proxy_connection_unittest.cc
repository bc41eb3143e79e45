/*
 * Tests the SOCKS error categories and drives the connector against scripted servers, a real
 * microsocks proxy and a closed port. In the scripted tests a lambda plays the proxy on a socket
 * while runConnector() runs connect() with an offer from socksOffer(), and the test then compares
 * the resulting error and the bytes the proxy saw. Strings that a script fills and the test body
 * reads are guarded by a mutex.
 */
#include "base/net/socks_proxy_connection.h"

#include "base/net/socks_error.h"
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
using B = ScriptedServer;

// |host| and |port| name the tunnel's target, while the proxy is always on the loopback address.
// The port is 32 bits wide so that a test can pass a value such as 70000 unchanged.
proto::ConnectionOffer socksOffer(uint16_t proxy_port, const std::string& host, uint32_t port,
                                  const std::string& login = {}, const std::string& password = {})
{
    proto::ConnectionOffer offer;
    offer.set_server_address(host);
    offer.set_server_port(port);
    proto::ProxyInfo* proxy = offer.mutable_proxy_info();
    proxy->set_type(proto::ProxyInfo::SOCKS);
    proxy->set_proxy_address("127.0.0.1");
    proxy->set_proxy_port(proxy_port);
    proxy->set_proxy_login(login);
    proxy->set_proxy_password(password);
    return offer;
}

// The CONNECT request for relay:443, where 5 is the name's length and 0x01BB is 443. Scripts also
// use its size, 12, to know how much to read, so their offers must name this same target.
const std::string kConnectRequest =
    B::bytes({0x05, 0x01, 0x00, 0x03, 5}) + "relay" + B::bytes({0x01, 0xBB});

TEST(SocksErrorTest, CategoriesNameEveryCode)
{
    struct Case
    {
        // Raw numbers instead of enumerators, so the table also pins the numeric values.
        int code;
        const char* message;
        bool failed;
        int condition; // -1: the code is its own condition
    };
    // Samples from each range of codes, with both success values (0 and 90) and 42, which has no
    // enumerator.
    const Case kCases[] = {
        {0, "Succeeded", false, 0},
        {1, "General SOCKS server failure", true, 1},
        {91, "General SOCKS server failure", true, 1},
        {5, "Connection refused", true, 1},
        {90, "Request granted", false, 0},
        {160, "Bad reply size", true, 2},
        {166, "Access denied", true, 2},
        {255, "Unassigned", true, 1},
        {42, "Unassigned", true, -1},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.code);
        const boost::system::error_code error(c.code, socks::error_category());
        EXPECT_STREQ(error.category().name(), "base.socks");
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.failed(), c.failed);
        const boost::system::error_condition condition = error.default_error_condition();
        // Categories are compared by address, because their shared name could not tell them apart.
        if (c.condition < 0)
        {
            EXPECT_EQ(&condition.category(), &socks::error_category());
        }
        else
        {
            EXPECT_EQ(&condition.category(), &socks::condition_category());
            EXPECT_EQ(condition.value(), c.condition);
        }
    }
    EXPECT_EQ(socks::condition_category().message(1), "SOCKS reply with error");
    // 7 is a valid error code but not a condition, so this category has no text for it.
    EXPECT_EQ(socks::condition_category().message(7), "Unassigned");
}

// Proxies that answer in ways a real one will not: each script plays the proxy after the
// greeting has been checked, and the connector must end as the table says.
TEST(SOCKSProxyConnectionTest, JudgesScriptedReplies)
{
    using test::ScriptedServer;

    struct Case
    {
        const char* name;
        // Runs after the script has read the four greeting bytes, with the same socket.
        std::function<void(int)> after_greeting;
        // A default error_code means that the handshake must succeed.
        boost::system::error_code expected;
    };

    auto replyIPv4 = [](int code) {
        return B::bytes({0x05, code, 0x00, 0x01, 10, 0, 0, 1, 0x12, 0x34});
    };

    const Case kCases[] = {
        {"no acceptable method",
         [](int fd) {
             // 0xFF is neither of the two methods offered, so the connector stops before it sends
             // anything more.
             B::writeAll(fd, B::bytes({0x05, 0xFF}));
         },
         socks::bad_authentication_server_choice},
        {"wrong version in the method choice",
         [](int fd) {
             // The length and the method are fine here, so only the version check can fail.
             B::writeAll(fd, B::bytes({0x04, 0x00}));
         },
         socks::bad_reply_version},
        {"method choice cut short", [](int fd) { B::writeAll(fd, B::bytes({0x05})); },
         socks::bad_reply_size},
        {"password refused",
         [](int fd) {
             B::writeAll(fd, B::bytes({0x05, 0x02}));
             // The offer carries no credentials, so the password request is just the version and
             // two zero lengths.
             B::readExactly(fd, 3);
             // The right version with a non-zero status, which means refusal.
             B::writeAll(fd, B::bytes({0x01, 0x01}));
         },
         socks::access_denied},
        {"connection lost in the password step",
         [](int fd) {
             B::writeAll(fd, B::bytes({0x05, 0x02}));
             // The script ends without a status. The connector counts 0 of 2 bytes and reports the
             // short reply, not the end of stream.
             B::readExactly(fd, 3);
         },
         socks::bad_reply_size},
        {"domain-name bound address",
         [](int fd) {
             B::writeAll(fd, B::bytes({0x05, 0x00}));
             B::readExactly(fd, kConnectRequest.size());
             // Ten bytes, so that only the address type is wrong.
             B::writeAll(fd, B::bytes({0x05, 0x00, 0x00, 0x03, 4, 'a', 'b', 'c', 0, 80}));
         },
         socks::bad_address_type},
        {"reply code above 8",
         [&](int fd) {
             B::writeAll(fd, B::bytes({0x05, 0x00}));
             B::readExactly(fd, kConnectRequest.size());
             // 9 is the first code above address_type_not_supported, so it must come back as 255.
             B::writeAll(fd, replyIPv4(9));
         },
         socks::unassigned},
        {"reply code 5",
         [&](int fd) {
             B::writeAll(fd, B::bytes({0x05, 0x00}));
             B::readExactly(fd, kConnectRequest.size());
             // Codes up to 8 pass through unchanged: 5 is connection_refused.
             B::writeAll(fd, replyIPv4(5));
         },
         socks::connection_refused},
        {"IPv4 reply followed by more bytes",
         [&](int fd) {
             B::writeAll(fd, B::bytes({0x05, 0x00}));
             B::readExactly(fd, kConnectRequest.size());
             // When all 13 bytes arrive together, the read condition never sees a count of exactly
             // 10. The read goes on to the end of the stream, and 13 matches neither reply size.
             B::writeAll(fd, replyIPv4(0) + "xyz");
         },
         socks::bad_reply_size},
        {"wrong version in the reply",
         [](int fd) {
             B::writeAll(fd, B::bytes({0x05, 0x00}));
             B::readExactly(fd, kConnectRequest.size());
             // Ten bytes with an IPv4 type end the read normally, which leaves only the version to
             // object to.
             B::writeAll(fd, B::bytes({0x04, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
         },
         socks::bad_reply_version},
        {"IPv4 reply in two pieces",
         [](int fd) {
             B::writeAll(fd, B::bytes({0x05, 0x00}));
             B::readExactly(fd, kConnectRequest.size());
             B::writeAll(fd, B::bytes({0x05, 0x00, 0x00, 0x01}));
             // The pause lets the first four bytes arrive alone. The read condition must then ask
             // for more and stop when the second piece brings the count to 10.
             usleep(50000);
             B::writeAll(fd, B::bytes({127, 0, 0, 1, 0x04, 0x00}));
             // Closing right after a complete reply still counts as success.
         },
         {}},
        {"IPv6 reply",
         [](int fd) {
             B::writeAll(fd, B::bytes({0x05, 0x00}));
             B::readExactly(fd, kConnectRequest.size());
             // 4 + 16 + 2 = 22 bytes, with ::1 as the bound address and 0x0400 (1024) as the port.
             B::writeAll(fd, B::bytes({0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0,    0,
                                       0,    0,    0,    0,    0, 0, 0, 0, 1, 0x04, 0x00}));
         },
         {}},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        // Declared before |proxy|, so the mutex and the string are destroyed after the server
        // whose script uses them.
        std::mutex lock;
        std::string greeting;
        ScriptedServer proxy([&](int fd) {
            {
                // The lock covers only the greeting. Held through after_greeting(), it would make
                // the check at the end of the loop wait for the script.
                std::scoped_lock hold(lock);
                greeting = B::readExactly(fd, 4);
            }
            c.after_greeting(fd);
        });

        const test::ConnectorResult result = test::runConnector(
            &SOCKSProxyConnection::connect, socksOffer(proxy.port(), "relay", 443));
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.error, c.expected) << result.error.message();
        std::scoped_lock hold(lock);
        // Version 5, a count of two, then the methods 0x00 and 0x02.
        EXPECT_EQ(greeting, B::bytes({0x05, 0x02, 0x00, 0x02}));
    }
}

// The exact bytes of the user/password and connect requests.
TEST(SOCKSProxyConnectionTest, SendsExactRequests)
{
    struct Case
    {
        const char* name;
        int method;
        std::string login;
        std::string password;
        // What the proxy must receive after the greeting: the password request, if there is one,
        // directly followed by CONNECT.
        std::string expected;
    };
    // The first case has credentials in the offer but a proxy that picks method 0x00, so they must
    // not appear in the bytes.
    const Case kCases[] = {
        {"no authentication: straight to CONNECT", 0x00, "alice", "secret", kConnectRequest},
        {"empty credentials as two zero lengths", 0x02, "", "",
         B::bytes({0x01, 0x00, 0x00}) + kConnectRequest},
        {"credentials with one-byte lengths", 0x02, "alice", "secret",
         B::bytes({0x01, 5}) + "alice" + B::bytes({6}) + "secret" + kConnectRequest},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        std::string received;
        ScriptedServer proxy([&](int fd) {
            B::readExactly(fd, 4);
            B::writeAll(fd, B::bytes({0x05, c.method}));
            // The part before CONNECT is 0, 3 or 14 bytes long. The script must read exactly that
            // much, because the connector sends CONNECT only after the status; asking for more
            // would leave both sides waiting.
            std::string request = B::readExactly(fd, c.expected.size() - kConnectRequest.size());
            // Without a password step these two bytes would be read as the start of the CONNECT
            // reply.
            if (c.method == 0x02)
                B::writeAll(fd, B::bytes({0x01, 0x00}));
            request += B::readExactly(fd, kConnectRequest.size());
            {
                // Stored before the final reply goes out, so the bytes are in place by the time
                // the connector can succeed.
                std::scoped_lock hold(lock);
                received = request;
            }
            B::writeAll(fd, B::bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
        });

        const test::ConnectorResult result =
            test::runConnector(&SOCKSProxyConnection::connect,
                               socksOffer(proxy.port(), "relay", 443, c.login, c.password));
        EXPECT_FALSE(result.error) << result.error.message();
        std::scoped_lock hold(lock);
        EXPECT_EQ(received, c.expected);
    }
}

TEST(SOCKSProxyConnectionTest, RefusesFieldsThatDoNotFitOneByte)
{
    // One byte more than a one-byte length can express.
    const std::string long_text(256, 'a');
    struct Case
    {
        std::string host;
        uint32_t port;
        std::string login;
        std::string password;
    };
    // Each case breaks one limit. The long fields are refused in connect_op(), the ports already
    // in connect(); cut to 16 bits, 70000 would have become 4464.
    const Case kCases[] = {
        {long_text, 443, "", ""}, {"relay", 443, long_text, ""}, {"relay", 443, "", long_text},
        {"relay", 0, "", ""},     {"relay", 70000, "", ""},
    };

    for (const Case& c : kCases)
    {
        std::mutex lock;
        std::string received;
        ScriptedServer proxy([&](int fd) {
            // A single byte is enough to show that the connector sent something.
            std::string data = B::readExactly(fd, 1);
            std::scoped_lock hold(lock);
            received = data;
        });
        const test::ConnectorResult result =
            test::runConnector(&SOCKSProxyConnection::connect,
                               socksOffer(proxy.port(), c.host, c.port, c.login, c.password));
        EXPECT_EQ(result.error, boost::asio::error::invalid_argument);
        std::scoped_lock hold(lock);
        EXPECT_TRUE(received.empty()) << "nothing may be sent";
    }

    // 255 bytes still fit: the proxy sees the full name.
    std::mutex lock;
    std::string received;
    const std::string longest(255, 'h');
    ScriptedServer proxy([&](int fd) {
        B::readExactly(fd, 4);
        B::writeAll(fd, B::bytes({0x05, 0x00}));
        // Five bytes before the name and two for the port make 7, so 262 bytes in all.
        std::string request = B::readExactly(fd, 7 + longest.size());
        {
            std::scoped_lock hold(lock);
            received = request;
        }
        B::writeAll(fd, B::bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    });
    const test::ConnectorResult result =
        test::runConnector(&SOCKSProxyConnection::connect, socksOffer(proxy.port(), longest, 80));
    EXPECT_FALSE(result.error) << result.error.message();
    std::scoped_lock hold(lock);
    EXPECT_EQ(received.size(), 7 + longest.size());
    // Index 4 is the name's length. The cast is needed because char may be signed, and 255 would
    // then compare as -1.
    EXPECT_EQ(static_cast<uint8_t>(received[4]), 255);
}

// Through Debian's microsocks to an echo server; the relay's name is resolved by the proxy.
TEST(SOCKSProxyConnectionTest, TunnelsThroughMicrosocks)
{
    test::ScratchDir dir;
    // One echo server serves all the cases, while each case starts its own proxy.
    test::EchoServer target;

    struct Case
    {
        const char* name;
        // The first pair configures the proxy and the second goes into the offer, so the two can
        // disagree as in the last case.
        std::string proxy_user;
        std::string proxy_password;
        std::string login;
        std::string password;
        boost::system::error_code expected;
    };
    const Case kCases[] = {
        {"without authentication", "", "", "", "", {}},
        {"with user and password", "bob", "pw", "bob", "pw", {}},
        {"with a wrong password", "bob", "pw", "bob", "nope", socks::access_denied},
    };

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        auto proxy = test::MicroSocks::start(dir.path(), c.proxy_user, c.proxy_password);
        // Ends the test here if the proxy did not start, since its port is needed below.
        ASSERT_TRUE(proxy);

        const test::ConnectorResult result = test::runConnector(
            &SOCKSProxyConnection::connect,
            socksOffer(proxy->port(), "localhost", target.port(), c.login, c.password),
            "through the tunnel");
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.error, c.expected) << result.error.message();
        if (!c.expected)
        {
            // The text coming back shows that the stream carries data both ways after the
            // handshake, with no reply bytes left in front of it.
            EXPECT_EQ(result.echoed, "through the tunnel");
        }
    }
}

// The failure comes from connecting to the proxy, before any handshake. The expected value is
// asio's socket error, which differs in category from socks::connection_refused, the proxy's own
// reply code 5.
TEST(SOCKSProxyConnectionTest, UnreachableProxyEndsWithTheSocketError)
{
    const test::ClosedPort closed_port;
    const test::ConnectorResult result = test::runConnector(
        &SOCKSProxyConnection::connect, socksOffer(closed_port.port(), "relay", 443));
    EXPECT_EQ(result.error, boost::asio::error::connection_refused);
}

} // namespace
} // namespace base
