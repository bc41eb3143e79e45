// The SOCKS5 and HTTP CONNECT clients on whatever a proxy answers: a real TCP connection to a
// local server that sends the input as its reply. A tunnel counts as open only on a reply that
// says so.

#include "base/net/http_proxy_connection.h"
#include "base/net/socks_proxy_connection.h"
#include "fuzz_util.h"
#include "reply_server.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

fuzz::ReplyServer* g_server = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogging();
    g_server = new fuzz::ReplyServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    // The first byte picks the proxy; the rest is its whole answer.
    const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
    {
        proto::ConnectionOffer offer = g_server->offer(proto::ProxyInfo::SOCKS, "relay.example");
        if (data[0] & 2)
        {
            offer.mutable_proxy_info()->set_proxy_login("user");
            offer.mutable_proxy_info()->set_proxy_password("secret");
        }
        const bool opened = g_server->run(reply, &base::SOCKSProxyConnection::connect, offer);
        // After the method choice, version 5 and success: the least a granting reply holds (its
        // reserved byte is ignored).
        if (opened)
            fuzz::expect(reply.find(std::string("\x05\x00", 2), 2) != std::string::npos);
    }
    else
    {
        const proto::ConnectionOffer offer =
            g_server->offer(proto::ProxyInfo::HTTP, "relay.example");
        const bool opened = g_server->run(reply, &base::HTTPProxyConnection::connect, offer);
        if (opened)
            fuzz::expect(reply.find(" 200") != std::string::npos);
    }
    return 0;
}
