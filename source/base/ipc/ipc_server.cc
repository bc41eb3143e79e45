#include "base/ipc/ipc_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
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

std::atomic<uint32_t> g_last_channel_id{0};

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

        if (!path.empty())
            win::removePipeSocket(path, file_id);
        path.clear();
    }

    asio::local::stream_protocol::acceptor acceptor;
    std::string path;
    win::SocketFileId file_id;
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

namespace {

boost::asio::io_context& currentIoContext()
{
    MessageLoop* loop = MessageLoop::current();
    CHECK(loop) << "A pipe server needs a TYPE_ASIO loop on its thread";
    return loop->pumpAsio()->ioContext();
}

} // namespace

IpcServer::IpcServer()
    : io_context_(currentIoContext()), clients_(std::make_shared<Clients>())
{
    LOG(INFO) << "Ctor";
    clients_->server = this;
    for (size_t i = 0; i < listeners_.size(); ++i)
        listeners_[i] = make_local_shared<Listener>(this, i);
}

IpcServer::~IpcServer()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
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
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    peer_uid_ = uid;
}

void IpcServer::allowAnyLocalUser()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    any_local_user_ = true;
}

void IpcServer::takeOverFixedName()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    take_over_fixed_name_ = true;
}

bool IpcServer::start(const std::wstring& channel_name, Delegate* delegate)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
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
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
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
    if (!win::ensureIpcDirectory(win::ipcDirectoryChoice()))
        return false;

    bool replace = false;
    switch (win::probeExistingSocket(*path))
    {
        case win::ExistingSocket::NONE:
            break;
        case win::ExistingSocket::STALE:
            LOG(INFO) << "Removing a stale pipe: " << *path;
            if (::unlink(path->c_str()) != 0 && errno != ENOENT)
            {
                PLOG(WARNING) << "CreateNamedPipeW failed";
                return false;
            }
            break;
        case win::ExistingSocket::LIVE:
        case win::ExistingSocket::FOREIGN:
        {
            // Another user may have bound the name first; its clients would hand that user what
            // they mean for the service.
            const std::optional<uid_t> owner = take_over_fixed_name_ && ::geteuid() == 0
                                                   ? win::foreignFileOwner(*path)
                                                   : std::nullopt;
            if (!owner)
            {
                LOG(WARNING) << "CreateNamedPipeW failed: the pipe " << *path
                             << " is in use by another server or not ours";
                return false;
            }
            LOG(WARNING) << "The pipe " << *path << " was held by user " << *owner
                         << "; replacing it";
            replace = true;
            break;
        }
    }

    // The one other user the descriptor names, unless every local user may connect anyway.
    std::optional<uid_t> peer_uid;
    const uid_t own_uid = ::geteuid();
    for (uint32_t uid : allowed_uids_)
    {
        if (!any_local_user_ && uid != own_uid && uid != 0)
        {
            peer_uid = uid;
            break;
        }
    }

    auto socket = std::make_shared<Socket>(io_context_);
    int fd = win::createPipeSocket(*path, static_cast<mode_t>(access->mode()), peer_uid,
                                   kMaxPendingConnections, replace, &socket->file_id);
    if (fd < 0)
    {
        PLOG(WARNING) << "CreateNamedPipeW failed";
        return false;
    }
    socket->path = *path;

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
