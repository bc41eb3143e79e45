#ifndef BASE_TEST_TEST_PROXIES_H
#define BASE_TEST_TEST_PROXIES_H

#include "base/test/test_process.h"

#include <sys/types.h>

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

// nginx, Debian's, as a reverse proxy: one process in the foreground (no master, no daemon) with
// its pid file, logs and temporary files in a folder of the test's.
class Nginx
{
public:
    static constexpr char kProgram[] = "/usr/sbin/nginx";

    // False when nginx is not installed.
    static bool available();

    // Serves |http_config| (what goes into nginx's http block) with every "@PORT@" in it replaced
    // by a free loopback port, which it then listens on. Null (after a log line) when it does not
    // start. |dir| holds its files.
    static std::unique_ptr<Nginx> start(const std::string& dir, const std::string& http_config);

    uint16_t port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    // What nginx wrote to its error log so far.
    std::string errorLog() const;

private:
    Nginx(std::unique_ptr<TestProcess> process, uint16_t port, std::string error_log)
        : process_(std::move(process)), port_(port), error_log_(std::move(error_log))
    {}

    std::unique_ptr<TestProcess> process_;
    uint16_t port_;
    std::string error_log_;
};

} // namespace base::test

#endif // BASE_TEST_TEST_PROXIES_H
