#include "base/ipc/ipc_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/ipc/ipc_channel.h"
#include "base/ipc/win/named_pipe_win.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/strings/string_printf.h"
#include "base/strings/unicode.h"
#include "base/win/security_helpers.h"

namespace base {

namespace {

namespace asio = boost::asio;

// Connections the kernel queues while every accept is busy; the pipe this stands in for allows
// 255 instances.
constexpr int kMaxPendingConnections = 255;

// Pause before an accept that failed is tried again, doubled after each failure in a row: a
// failure such as running out of descriptors lasts until some other connection goes.
constexpr std::chrono::milliseconds kMinAcceptRetryDelay{10};
constexpr std::chrono::milliseconds kMaxAcceptRetryDelay{1000};

// Tries for a temporary socket name that nobody holds.
constexpr int kMaxTempNameAttempts = 16;

std::atomic<uint32_t> g_last_channel_id{0};

bool makeSocketAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path))
    {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

enum class ExistingSocket
{
    NONE,
    STALE,
    LIVE,
    FOREIGN
};

// What is at |path| now. A socket nobody listens on is stale; we may remove it only when it is
// ours (root may remove any).
ExistingSocket probeExistingSocket(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? ExistingSocket::NONE : ExistingSocket::FOREIGN;
    if (!S_ISSOCK(info.st_mode))
        return ExistingSocket::FOREIGN;

    sockaddr_un address;
    if (!makeSocketAddress(path, &address))
        return ExistingSocket::FOREIGN;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ExistingSocket::FOREIGN;
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int connect_error = errno;
    ::close(fd);

    // EAGAIN: a live server whose queue is full. EACCES: a live or dead socket we may not use.
    if (result == 0 || connect_error == EAGAIN)
        return ExistingSocket::LIVE;
    if (connect_error != ECONNREFUSED)
        return ExistingSocket::FOREIGN;

    uid_t uid = ::geteuid();
    return (info.st_uid == uid || uid == 0) ? ExistingSocket::STALE : ExistingSocket::FOREIGN;
}

} // namespace

// The bound, listening socket file. Removes the file when destroyed, if it is still the one this
// server made.
struct IpcServer::Socket
{
    explicit Socket(asio::io_context& io_context) : acceptor(io_context) {}

    ~Socket() { close(); }

    // Cancels the waiting accepts and removes the file.
    void close()
    {
        boost::system::error_code ignored;
        acceptor.close(ignored);

        struct stat info;
        if (!path.empty() && ::lstat(path.c_str(), &info) == 0 && info.st_dev == device &&
            info.st_ino == inode)
            ::unlink(path.c_str());
        path.clear();
    }

    asio::local::stream_protocol::acceptor acceptor;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// The server's pipe instances: waiting accepts and live channels, at most kMaxClients together.
struct IpcServer::Clients
{
    size_t instances = 0;
    // Null once the server stopped.
    IpcServer* server = nullptr;
    // Listeners that wait for an instance to go before they accept again.
    std::vector<size_t> paused;
};

// One instance's place among a server's clients: held by a waiting accept, then by the channel
// made from it; freeing it lets a paused listener accept again.
struct IpcServer::ClientSlot
{
    explicit ClientSlot(std::shared_ptr<Clients> clients) : clients(std::move(clients))
    {
        ++this->clients->instances;
    }
    ~ClientSlot()
    {
        --clients->instances;
        if (clients->server)
            clients->server->onClientGone();
    }

    std::shared_ptr<Clients> clients;
};

// One waiting accept.
class IpcServer::Listener : public enable_local_shared_from_this<IpcServer::Listener>
{
public:
    Listener(IpcServer* server, size_t index)
        : server_(server), index_(index), retry_timer_(server->io_context_)
    {}

    void detach()
    {
        server_ = nullptr;
        retry_timer_.cancel();
    }

    // |slot| is this instance's place among the server's clients.
    bool listen(std::shared_ptr<Socket> socket, std::shared_ptr<void> slot);

private:
    void onNewConnection(const boost::system::error_code& error_code,
                         asio::local::stream_protocol::socket socket);
    void retryLater();

    IpcServer* server_;
    const size_t index_;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<void> slot_;
    asio::steady_timer retry_timer_;
    std::chrono::milliseconds retry_delay_ = kMinAcceptRetryDelay;
};

bool IpcServer::Listener::listen(std::shared_ptr<Socket> socket, std::shared_ptr<void> slot)
{
    if (!socket || !socket->acceptor.is_open())
        return false;
    socket_ = std::move(socket);
    slot_ = std::move(slot);

    // The handler holds this listener, so it outlives a stop() that happens meanwhile.
    socket_->acceptor.async_accept(
        [self = shared_from_this()](const boost::system::error_code& error_code,
                                    asio::local::stream_protocol::socket socket) {
            self->onNewConnection(error_code, std::move(socket));
        });
    return true;
}

void IpcServer::Listener::onNewConnection(const boost::system::error_code& error_code,
                                          asio::local::stream_protocol::socket socket)
{
    // The instance becomes a channel or goes; either way this accept no longer holds it.
    std::shared_ptr<void> slot = std::move(slot_);

    if (!server_)
    {
        // An accept cancelled by stop() is expected; a client that got in just before is not.
        if (!error_code)
            LOG(ERROR) << "Invalid pointer";
        return;
    }

    if (error_code)
    {
        if (error_code == asio::error::operation_aborted)
            return;
        LOG(WARNING) << "Accept failed: " << error_code.message();
        slot.reset();
        server_->onErrorOccurred(FROM_HERE);
        retryLater();
        return;
    }
    retry_delay_ = kMinAcceptRetryDelay;

    win::PeerCredentials credentials;
    if (!win::peerCredentials(socket.native_handle(), &credentials))
    {
        PLOG(WARNING) << "Refused a client whose credentials cannot be read";
        slot.reset();
        server_->runListener(index_);
        return;
    }
    if (!server_->isPeerAllowed(credentials.uid))
    {
        LOG(WARNING) << "Refused a client of another user (uid=" << credentials.uid
                     << ", pid=" << credentials.pid << ")";
        slot.reset();
        server_->runListener(index_);
        return;
    }

    win::setPipeBufferSizes(socket.native_handle());
    auto channel = std::make_unique<IpcChannel>(server_->channel_name_, socket.release());
    channel->server_slot_ = std::move(slot);
    server_->onNewConnection(index_, std::move(channel));
}

void IpcServer::Listener::retryLater()
{
    // The delegate may have stopped the server from inside its error report.
    if (!server_)
        return;

    retry_timer_.expires_after(retry_delay_);
    retry_delay_ = std::min(retry_delay_ * 2, kMaxAcceptRetryDelay);
    retry_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && self->server_)
            self->server_->runListener(self->index_);
    });
}

IpcServer::IpcServer()
    : io_context_(MessageLoop::current()->pumpAsio()->ioContext()),
      clients_(std::make_shared<Clients>())
{
    LOG(INFO) << "Ctor";
    clients_->server = this;
    for (size_t i = 0; i < listeners_.size(); ++i)
        listeners_[i] = make_local_shared<Listener>(this, i);
}

IpcServer::~IpcServer()
{
    LOG(INFO) << "Dtor";
    stop();
}

// static
std::wstring IpcServer::createUniqueId()
{
    static_assert(sizeof(unsigned long) >= sizeof(uint32_t));
    std::random_device random_device;
    std::mt19937 generator(random_device());

    std::string id = stringPrintf("%lu.%lu.%lu", static_cast<unsigned long>(::getpid()),
                                  static_cast<unsigned long>(g_last_channel_id++),
                                  static_cast<unsigned long>(generator()));
    return std::wstring(id.begin(), id.end());
}

void IpcServer::setPeerUid(uint32_t uid)
{
    peer_uid_ = uid;
}

void IpcServer::allowAnyLocalUser()
{
    any_local_user_ = true;
}

bool IpcServer::start(const std::wstring& channel_name, Delegate* delegate)
{
    LOG(INFO) << "Starting IPC server";

    if (channel_name.empty())
        return false;

    channel_name_ = std::wstring(win::kPipeNamePrefix) + channel_name;
    delegate_ = delegate;

    if (!createSocket())
        return false;

    for (size_t i = 0; i < listeners_.size(); ++i)
    {
        if (!runListener(i))
            return false;
    }
    return true;
}

void IpcServer::stop()
{
    LOG(INFO) << "Stopping IPC server";
    delegate_ = nullptr;
    clients_->server = nullptr;
    clients_->paused.clear();

    for (local_shared_ptr<Listener>& listener : listeners_)
    {
        if (listener)
        {
            listener->detach();
            listener.reset();
        }
    }

    // The waiting accepts still hold the socket; closing it cancels them.
    if (socket_)
    {
        socket_->close();
        socket_.reset();
    }
}

bool IpcServer::createSocket()
{
    if (socket_)
        return true;

    std::wstring user_sid = win::currentUserSidString();
    if (user_sid.empty())
    {
        LOG(ERROR) << "Failed to query the current user SID";
        return false;
    }

    // Owner and group are the process's user, who may connect; so may the named peer, or every
    // local user when the owner asked for that.
    std::wstring sddl = L"O:" + user_sid + L"G:" + user_sid + L"D:(A;;GA;;;" + user_sid + L")";
    if (any_local_user_)
        sddl += L"(A;;GA;;;AU)";
    else if (peer_uid_)
        sddl += L"(A;;GA;;;" + win::sidStringForUid(*peer_uid_) + L")";

    win::ScopedSd sd = win::convertSddlToSd(sddl);
    std::optional<win::PosixAccess> access = win::posixAccessFromSd(sd);
    if (sd.empty() || !access)
    {
        LOG(ERROR) << "Failed to create a security descriptor";
        return false;
    }
    any_local_user_ = access->any_local_user;
    allowed_uids_ = access->allowed_uids;

    std::optional<std::string> path = win::pipeSocketPath(channel_name_);
    if (!path)
        return false;
    const win::IpcDirectory directory = win::ipcDirectoryChoice();
    if (!win::ensureIpcDirectory(directory))
        return false;

    switch (probeExistingSocket(*path))
    {
        case ExistingSocket::NONE:
            break;
        case ExistingSocket::STALE:
            LOG(INFO) << "Removing a stale pipe: " << *path;
            if (::unlink(path->c_str()) != 0 && errno != ENOENT)
            {
                PLOG(WARNING) << "CreateNamedPipeW failed";
                return false;
            }
            break;
        case ExistingSocket::LIVE:
        case ExistingSocket::FOREIGN:
            LOG(WARNING) << "CreateNamedPipeW failed: the pipe " << *path
                         << " is in use by another server or not ours";
            return false;
    }

    // Bound under a temporary name and given its final owner and mode before it appears under
    // the pipe's name, so no client ever sees it with wider access. The name is random, so that
    // nobody can lay it out beforehand, and never taken over from whoever holds it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        PLOG(WARNING) << "CreateNamedPipeW failed";
        return false;
    }

    std::random_device random_device;
    std::mt19937_64 generator(random_device());
    std::string temp_path;
    for (int attempt = 0;; ++attempt)
    {
        temp_path = directory.path +
                    stringPrintf("/.o%d.%016llx", ::getpid(),
                                 static_cast<unsigned long long>(generator()));
        sockaddr_un address;
        if (!makeSocketAddress(temp_path, &address))
        {
            PLOG(WARNING) << "CreateNamedPipeW failed";
            ::close(fd);
            return false;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            break;
        if (errno != EADDRINUSE || attempt + 1 == kMaxTempNameAttempts)
        {
            PLOG(WARNING) << "CreateNamedPipeW failed";
            ::close(fd);
            return false;
        }
    }

    auto fail = [&]() {
        PLOG(WARNING) << "CreateNamedPipeW failed";
        ::unlink(temp_path.c_str());
        ::close(fd);
        return false;
    };

    mode_t mode = static_cast<mode_t>(access->mode());
    if (::chmod(temp_path.c_str(), mode) != 0)
        return fail();

    // The one intended peer gets the file; root needs no grant.
    uid_t own_uid = ::geteuid();
    for (uint32_t uid : allowed_uids_)
    {
        if (any_local_user_ || uid == own_uid || uid == 0)
            continue;
        if (::chown(temp_path.c_str(), uid, static_cast<gid_t>(-1)) != 0)
        {
            if (errno != EPERM)
                return fail();
            // Only root may give a file away; fall back to the credential check alone.
            LOG(INFO) << "Cannot hand the pipe to uid " << uid
                      << "; every local user may reach it, only allowed users are accepted";
            if (::chmod(temp_path.c_str(), 0666) != 0)
                return fail();
        }
        break;
    }

    if (::listen(fd, kMaxPendingConnections) != 0)
        return fail();
    if (::link(temp_path.c_str(), path->c_str()) != 0)
        return fail();
    ::unlink(temp_path.c_str());

    auto socket = std::make_shared<Socket>(io_context_);
    socket->path = *path;
    struct stat info;
    if (::lstat(path->c_str(), &info) == 0)
    {
        socket->device = info.st_dev;
        socket->inode = info.st_ino;
    }

    boost::system::error_code error_code;
    socket->acceptor.assign(asio::local::stream_protocol(), fd, error_code);
    if (error_code)
    {
        LOG(WARNING) << "CreateNamedPipeW failed: " << error_code.message();
        ::close(fd);
        return false;
    }

    socket_ = std::move(socket);
    return true;
}

bool IpcServer::runListener(size_t index)
{
    if (index >= listeners_.size() || !listeners_[index])
        return false;
    if (clients_->instances >= kMaxClients)
    {
        // Taken up again when an instance goes; clients wait in the kernel's queue meanwhile.
        clients_->paused.push_back(index);
        return true;
    }
    return listeners_[index]->listen(socket_, std::make_shared<ClientSlot>(clients_));
}

void IpcServer::onClientGone()
{
    if (clients_->paused.empty())
        return;
    const size_t index = clients_->paused.back();
    clients_->paused.pop_back();
    runListener(index);
}

void IpcServer::onNewConnection(size_t index, std::unique_ptr<IpcChannel> channel)
{
    LOG(INFO) << "New IPC connecting (channel_name: " << utf8FromWide(channel_name_) << ")";

    if (!delegate_)
    {
        LOG(WARNING) << "No delegate";
        return;
    }

    delegate_->onNewConnection(std::move(channel));
    runListener(index);
}

void IpcServer::onErrorOccurred(const Location& location)
{
    LOG(WARNING) << "Error in IPC server with name: " << utf8FromWide(channel_name_) << " ("
                 << location.toString() << ")";
    if (delegate_)
        delegate_->onErrorOccurred();
    else
        LOG(WARNING) << "No delegate";
}

bool IpcServer::isPeerAllowed(uint32_t uid) const
{
    if (any_local_user_ || uid == ::geteuid())
        return true;
    return std::find(allowed_uids_.begin(), allowed_uids_.end(), uid) != allowed_uids_.end();
}

} // namespace base
