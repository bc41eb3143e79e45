/*
 * Opens listening sockets, by path, abstract name or loopback port, and leaves connections in the
 * kernel's queue. The factories wrap the descriptor in its owner before binding, so each failure
 * path closes it by dropping the pointer. All the sockets are non-blocking, which lets reached()
 * look at the queue without waiting.
 */
#include "base/test/silent_listener.h"

#include "base/logging.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace base::test {

namespace {

constexpr int kBacklog = 8;

// Binds |fd| to the unix address |name| (abstract: in the abstract namespace) and listens.
bool listenAt(int fd, const std::string& name, bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    // Leaves room for one NUL, after a path or before an abstract name; a name that does not fit
    // is refused, not cut.
    if (name.size() + offset >= sizeof(address.sun_path))
        return false;
    // The structure was zeroed, so the NUL is already there: "abc" becomes "abc\0" as a path and
    // "\0abc" as an abstract name, four bytes either way.
    std::memcpy(address.sun_path + offset, name.data(), name.size());
    // A path ends with its NUL; an abstract name starts with one and has none at its end.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
           ::listen(fd, kBacklog) == 0;
}

} // namespace

// static
std::unique_ptr<SilentListener> SilentListener::atPath(const std::string& path)
{
    std::unique_ptr<SilentListener> listener(
        new SilentListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    // The chmod comes after the bind, which creates the socket file with a mode cut by the umask;
    // connecting needs write permission on it.
    if (!listenAt(listener->fd_, path, false) || ::chmod(path.c_str(), 0777) != 0)
    {
        PLOG(ERROR) << "No listening socket at " << path;
        return nullptr;
    }
    return listener;
}

// static
std::unique_ptr<SilentListener> SilentListener::abstract(const std::string& name)
{
    std::unique_ptr<SilentListener> listener(
        new SilentListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    if (!listenAt(listener->fd_, name, true))
    {
        PLOG(ERROR) << "No listening abstract socket " << name;
        return nullptr;
    }
    return listener;
}

// static
std::unique_ptr<SilentListener> SilentListener::tcp(uint16_t* port)
{
    std::unique_ptr<SilentListener> listener(
        new SilentListener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The port was left at 0, so the kernel picks a free one, and getsockname() reads it back into
    // |address|.
    if (::bind(listener->fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener->fd_, kBacklog) != 0 ||
        ::getsockname(listener->fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    {
        PLOG(ERROR) << "No listening TCP port";
        return nullptr;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

SilentListener::SilentListener(int fd) : fd_(fd) {}

SilentListener::~SilentListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool SilentListener::reached() const
{
    // With an empty queue this fails at once, because the listener itself is non-blocking. Each
    // true uses up one connection: after two clients it answers true, true, then false.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace base::test
