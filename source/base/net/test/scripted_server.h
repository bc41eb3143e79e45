#ifndef BASE_NET_TEST_SCRIPTED_SERVER_H
#define BASE_NET_TEST_SCRIPTED_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace base::test {

// A TCP server on 127.0.0.1 that plays a script against each accepted connection, for replies
// that no real server gives (a proxy answering in pieces, with odd codes or oversized fields).
// The script runs on the server's thread with blocking I/O on |fd|; the connection is closed
// when it returns.
class ScriptedServer
{
public:
    using Script = std::function<void(int fd)>;

    explicit ScriptedServer(Script script);
    // Stops accepting and waits for the running script.
    ~ScriptedServer();

    uint16_t port() const { return port_; }

    // Blocking helpers for scripts. They give up after a generous time-out.
    static std::string readExactly(int fd, size_t size);
    // Reads up to and including the first empty line (an HTTP header).
    static std::string readHeader(int fd);
    static bool writeAll(int fd, const std::string& data);

    // A byte string from a list of numbers.
    static std::string bytes(std::initializer_list<int> values);

private:
    void serve();

    Script script_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Echoes every byte back, for checking that a tunnel really reaches its target.
class EchoServer
{
public:
    EchoServer();
    uint16_t port() const { return server_.port(); }

private:
    ScriptedServer server_;
};

} // namespace base::test

#endif // BASE_NET_TEST_SCRIPTED_SERVER_H
