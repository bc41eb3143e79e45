#ifndef BASE_TEST_TEST_PROXIES_H
#define BASE_TEST_TEST_PROXIES_H

#include "base/test/test_process.h"

#include <cstdint>
#include <memory>
#include <string>

namespace base::test {

// Real proxies from Debian packages, started on a free loopback port and ended by pid.

// tinyproxy, HTTP CONNECT to any port (no ConnectPort line), with Basic authentication when a
// user is given.
class TinyProxy
{
public:
    // Null (after a log line) when it cannot be started. |dir| holds its configuration and log.
    static std::unique_ptr<TinyProxy> start(const std::string& dir, const std::string& user = {},
                                            const std::string& password = {});

    uint16_t port() const { return port_; }

private:
    TinyProxy(std::unique_ptr<TestProcess> process, uint16_t port)
        : process_(std::move(process)), port_(port)
    {}

    std::unique_ptr<TestProcess> process_;
    uint16_t port_;
};

// microsocks, SOCKS5, with user and password when a user is given.
class MicroSocks
{
public:
    static std::unique_ptr<MicroSocks> start(const std::string& dir, const std::string& user = {},
                                             const std::string& password = {});

    uint16_t port() const { return port_; }

private:
    MicroSocks(std::unique_ptr<TestProcess> process, uint16_t port)
        : process_(std::move(process)), port_(port)
    {}

    std::unique_ptr<TestProcess> process_;
    uint16_t port_;
};

} // namespace base::test

#endif // BASE_TEST_TEST_PROXIES_H
