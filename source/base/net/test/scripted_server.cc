/*
 * Serves blocking scripts over real loopback sockets. The constructor binds, reads back the port
 * and starts one accepting thread; that thread gives each connection a thread of its own, runs the
 * script there and closes the descriptor. Destruction raises a flag that the accept loop polls,
 * then waits for the connection threads. EchoServer is the same machinery with a script that
 * writes back what it reads.
 */
#include "base/net/test/scripted_server.h"

#include "base/logging.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace base::test {

namespace {

constexpr int kIoTimeoutMs = 20000;
constexpr int kAcceptPollMs = 50;

bool waitReadable(int fd)
{
    // The limit holds for one wait, not for a whole read: a peer sending a byte every few seconds
    // never hits it.
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, kIoTimeoutMs) == 1;
}

} // namespace

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHECK_GE(listen_fd_, 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    CHECK_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    CHECK_EQ(listen(listen_fd_, 16), 0);
    // The port was left 0 in the bind, so the system chose one; getsockname tells which.
    CHECK_EQ(getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);

    thread_ = std::thread([this]() { serve(); });
}

ScriptedServer::~ScriptedServer()
{
    stopping_ = true;
    // The accept loop must be over before its descriptor closes, since a closed number can be
    // reused by another socket.
    thread_.join();
    close(listen_fd_);
}

void ScriptedServer::serve()
{
    std::vector<std::thread> connections;
    while (!stopping_)
    {
        pollfd entry{listen_fd_, POLLIN, 0};
        if (poll(&entry, 1, kAcceptPollMs) != 1)
            continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Scripts of several connections can overlap, so state they share needs its own locking.
        connections.emplace_back([this, fd]() {
            script_(fd);
            close(fd);
        });
    }
    for (std::thread& connection : connections)
        connection.join();
}

// static
std::string ScriptedServer::readExactly(int fd, size_t size)
{
    std::string data;
    while (data.size() < size)
    {
        if (!waitReadable(fd))
            break;
        char buffer[4096];
        // Capped at what is still missing, so later bytes stay in the socket for the next read.
        const ssize_t count = read(fd, buffer, std::min(sizeof(buffer), size - data.size()));
        if (count <= 0)
            break;
        data.append(buffer, static_cast<size_t>(count));
    }
    return data;
}

// static
std::string ScriptedServer::readHeader(int fd)
{
    std::string data;
    while (data.find("\r\n\r\n") == std::string::npos)
    {
        if (!waitReadable(fd))
            break;
        char ch;
        // One byte at a time, so nothing past the empty line is taken from the socket.
        if (read(fd, &ch, 1) != 1)
            break;
        data += ch;
    }
    return data;
}

// static
bool ScriptedServer::writeAll(int fd, const std::string& data)
{
    size_t written = 0;
    while (written < data.size())
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE,
        // which by default ends the process.
        const ssize_t count = send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

// static
std::string ScriptedServer::bytes(std::initializer_list<int> values)
{
    std::string result;
    for (int value : values)
        result += static_cast<char>(value);
    return result;
}

EchoServer::EchoServer()
    : server_([](int fd) {
          char buffer[4096];
          while (waitReadable(fd))
          {
              const ssize_t count = read(fd, buffer, sizeof(buffer));
              if (count <= 0 || !ScriptedServer::writeAll(fd, std::string(buffer, count)))
                  return;
          }
      })
{}

} // namespace base::test
