/*
 * Runs services as child processes, keeps one table file for each, and answers one request per
 * connection on a local control socket. A request passes from the accept loop through
 * serveClient() to handleRequest(), which starts, controls, deletes or describes a service. Each
 * started process has two coroutines, one reading its channel and one awaiting its end; both
 * update the shared Service record and wake whoever waits on it through notify() and waitFor().
 * The code takes no locks and relies on one thread running the io_context. start() comes first,
 * and shutdown() ends the accept loop and the services before it calls back.
 */
#include "supervisor/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <optional>

#include "base/logging.h"
#include "base/process.h"

// The supervisor's own environment, which launch() copies to each service process except for the
// two channel variables.
extern char** environ;

namespace supervisor {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using base::win::ServiceConfig;
using base::win::ServiceStatus;
namespace protocol = base::win::service_protocol;
namespace win = base::win;

namespace {

// The service manager gives a starting service and a control handler this long.
constexpr std::chrono::milliseconds kStartTimeout(30000);
// Also bounds the wait for a process on its way out, in startService() and after the stop of a
// service marked for deletion.
constexpr std::chrono::milliseconds kControlTimeout(30000);
// How long services have to end after SHUTDOWN when the supervisor ends.
constexpr std::chrono::milliseconds kShutdownGrace(20000);
// A request of root (or of the supervisor's own user) or a channel line longer than this is
// refused.
constexpr size_t kMaxLineSize = 1024 * 1024;
// What any other user may ask (ping, list, status, config) fits in one short line, which it sends
// at once: a connection of such a peer is closed when its line is longer than this, or when the
// line and the answer's write take longer than the time limit. The socket is open to everyone,
// so without these one user held a megabyte of the supervisor's memory per connection, for as
// long as it liked.
constexpr size_t kMaxGuestLineSize = 4096;
constexpr std::chrono::seconds kGuestTimeLimit(5);
// Connections one user other than root may hold at once; one past it is closed on its accept. A
// command-line call holds one for a moment.
constexpr size_t kMaxGuestConnectionsPerUser = 8;
// An accept that fails for a reason that closing a guest's connection does not cure is tried
// again after this pause, not in a loop that spins.
constexpr std::chrono::milliseconds kAcceptRetryDelay(100);
// Counted in bytes, not characters; a name of exactly this size still passes.
constexpr size_t kMaxNameSize = 256;
// The descriptor of the channel in a service process.
constexpr int kServiceChannelFd = 3;
// loadTable() picks entries by this ending, so the lock file and a leftover "x.service.new" of an
// interrupted save are not read as services.
constexpr char kTableExtension[] = ".service";
constexpr char kLockName[] = "supervisor.lock";

// The first field of a reply is the error code in decimal, "0" for success. Replies that carry
// data are built by appending to errorReply(0).
std::vector<std::string> errorReply(uint32_t error)
{
    return {std::to_string(error)};
}

// Refuses names that are empty, too long or path-like. Create requests and entries read from disk
// both pass through here, so the names in the table keep this rule.
bool isValidName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameSize || name == "." || name == "..")
        return false;
    for (char c : name)
    {
        // The cast matters where char is signed: without it, bytes from 0x80 up, as in UTF-8
        // names, would be negative and count as control characters.
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

// Table files are named after the service, every byte outside [A-Za-z0-9._-] written "%XX"
// (names are compared as written, so "A" and "a" are two services).
std::string fileNameOf(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    for (char c : name)
    {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too.
        // A space is 0x20, so "My App" becomes "My%20App.service".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-')
        {
            result.push_back(c);
        }
        else
        {
            result.push_back('%');
            result.push_back(kHex[byte >> 4]);
            result.push_back(kHex[byte & 0xF]);
        }
    }
    return result + kTableExtension;
}

// Creates each leading part of the path in turn, as "mkdir -p" does: "/var/lib" makes "/var" at
// pos 4 and "/var/lib" at pos 8. Starting at 1 skips the empty part before a leading slash.
bool makeFolders(const std::string& path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos)
    {
        if (pos == path.size() || path[pos] == '/')
        {
            const std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    struct stat info;
    // EEXIST above is also given for a plain file, so the type is checked here. lstat() does not
    // follow a link, so a symbolic link as the last part is refused.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Guests may hold this share of the descriptors the supervisor may open: the rest stays for
// root's requests, the services' channels and the supervisor's own files, so that a table full of
// guests never keeps root from being served.
size_t guestDescriptorBudget()
{
    // Read again on each call, so a limit changed while the supervisor runs takes effect with the
    // next guest.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return kMaxGuestConnectionsPerUser;
    // A soft limit of 1024 gives guests 512. The cap of 1 << 20 keeps an unlimited value finite,
    // which then gives 524288.
    return static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) / 2;
}

} // namespace

// What the supervisor knows of one service: its saved configuration and the state of its current
// process. Coroutines hold it by shared_ptr across their waits, so it outlives its removal from
// the table.
struct Supervisor::Service
{
    ServiceConfig config;
    // As last reported by the service, or set by the supervisor when a process starts or ends.
    // Replies go through statusReply(), which adjusts a copy.
    ServiceStatus status;
    // 0 when no process exists. Coroutines also remember the value and compare it after a wait, to
    // tell whether they still deal with the same process.
    pid_t pid = 0;
    // Set by the first "hello" of the current process; startService() waits for it before it
    // reports success.
    bool connected = false;
    // Set when the supervisor sends SIGTERM to stop the service, so that the end which follows is
    // not taken for a failure and restarted.
    bool stop_requested = false;
    // Set by a delete while a process exists; onProcessEnded() then removes the entry. It lives in
    // memory only and is not written to the table file.
    bool delete_pending = false;
    // True while the last status received was STOPPED. A process that ends without it counts as
    // failed.
    bool stopped_reported = false;
    // Answers of the service's control handler, counted, and the last one.
    uint64_t answers = 0;
    uint32_t last_answer = 0;
    // Kept from launch() until the process says "hello", when readChannel() sends them along with
    // "start".
    std::vector<std::string> start_arguments;
    // The supervisor's end of the socket pair. After the process ends the object stays but is
    // closed, so users check is_open() as well as null.
    std::unique_ptr<asio::local::stream_protocol::socket> channel;
    // Pending restart after a failure; a start by other means or the shutdown cancels it.
    std::unique_ptr<asio::steady_timer> restart_timer;
    // Coroutines waiting for a change of this service.
    std::list<asio::steady_timer*> waiters;
};

// The open connections of guests (peers other than root and the supervisor's own user), oldest
// first, and how many each user holds.
class Supervisor::Guests
{
public:
    using Socket = asio::local::stream_protocol::socket;

private:
    struct Connection
    {
        uid_t uid;
        // Weak, so that the list does not keep a descriptor open once serveClient() is done with
        // the connection.
        std::weak_ptr<Socket> socket;
        // Counted as open: not yet closed here nor ended.
        bool open = true;
    };

public:
    // A guest's connection on the list for as long as the object lives.
    class Hold
    {
    public:
        // guests_ is declared before position_ and so is initialised first, which the insertion
        // through it needs. A list iterator stays valid while other connections come and go.
        Hold(std::shared_ptr<Guests> guests, uid_t uid, const std::shared_ptr<Socket>& socket)
            : guests_(std::move(guests)),
              position_(guests_->connections_.insert(guests_->connections_.end(),
                                                     Connection{uid, socket}))
        {
            ++guests_->per_user_[uid];
            ++guests_->open_;
        }
        // When closeOldest() has already counted this connection off, release() does nothing, so
        // no connection is subtracted twice; the list element is erased in both cases.
        ~Hold()
        {
            guests_->release(*position_);
            guests_->connections_.erase(position_);
        }

    private:
        // Shared, because the frame of serveClient() that contains this object may be destroyed
        // with the io_context, after the supervisor itself.
        std::shared_ptr<Guests> guests_;
        std::list<Guests::Connection>::iterator position_;

        // A copy would release and erase the same list element a second time.
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };

    size_t open() const { return open_; }
    // Uses find() rather than operator[], so that asking about a user adds no entry to the map.
    size_t heldBy(uid_t uid) const
    {
        auto count = per_user_.find(uid);
        return count == per_user_.end() ? 0 : count->second;
    }

    // Closes the oldest guest connection still open, which frees its descriptor at once, and
    // logs it with |reason|; false when there is none.
    bool closeOldest(std::string_view reason)
    {
        for (Connection& connection : connections_)
        {
            // Elements closed earlier stay on the list until their coroutine unwinds, so they are
            // passed over here.
            std::shared_ptr<Socket> socket = connection.socket.lock();
            if (!connection.open || !socket)
                continue;
            LOG_FOR_PEER(WARNING, "uid " + std::to_string(connection.uid))
                << "Connection of uid " << connection.uid << " closed: " << reason;
            boost::system::error_code ignored;
            socket->close(ignored);
            // The counts drop now, not when the coroutine of the closed connection gets to run, so
            // a caller that checks the budget next sees the freed place.
            release(connection);
            return true;
        }
        return false;
    }

private:
    // Takes a connection out of both counts exactly once; |open| guards against the second call
    // that follows when a connection was closed early.
    void release(Connection& connection)
    {
        if (!connection.open)
            return;
        connection.open = false;
        --open_;
        auto count = per_user_.find(connection.uid);
        // Users without connections leave the map, so it holds no more entries than there are open
        // guest connections.
        if (--count->second == 0)
            per_user_.erase(count);
    }

    std::list<Connection> connections_;
    std::map<uid_t, size_t> per_user_;
    size_t open_ = 0;
};

// Turns the session layer's reports into session-change controls.
class Supervisor::SessionFeed final : public win::LoginSessionMonitor::Listener
{
public:
    explicit SessionFeed(Supervisor* supervisor) : supervisor_(supervisor) {}

    void onLoginSessionAdded(const win::LoginSession& session) final
    {
        deliver(nullptr, &session, session.id);
    }
    void onLoginSessionRemoved(const win::LoginSession& session) final
    {
        deliver(&session, nullptr, session.id);
    }
    void onLoginSessionChanged(const win::LoginSession& before,
                               const win::LoginSession& after) final
    {
        deliver(&before, &after, after.id);
    }

private:
    // A null |before| stands for a session that has just appeared, a null |after| for one that is
    // gone. One report can stand for several status changes, and each is delivered as a control of
    // its own.
    void deliver(const win::LoginSession* before, const win::LoginSession* after,
                 uint32_t session_id)
    {
        for (win::SessionStatus status : win::sessionStatusChanges(before, after))
            supervisor_->deliverSessionChange(status, session_id);
    }

    // Not owned. The supervisor owns this feed and stops the monitor in its destructor, before its
    // members go.
    Supervisor* supervisor_;
};

Supervisor::Supervisor(asio::io_context& io_context)
    : io_context_(io_context),
      state_folder_(protocol::stateFolder()),
      guests_(std::make_shared<Guests>())
{}

// The monitor stops first, so that no session report reaches a supervisor being torn down. Closing
// the lock file gives up the lock for the next supervisor.
Supervisor::~Supervisor()
{
    session_monitor_.stop();
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

// The order matters: the folder holds the lock, the lock must be ours before the table is read and
// an old socket removed, and the table must be complete before the first client can ask. On false,
// startError() tells which step failed.
bool Supervisor::start()
{
    if (!makeFolders(state_folder_))
    {
        start_error_ =
            "cannot make the state folder " + state_folder_ + ": " + std::strerror(errno);
        PLOG(ERROR) << "Cannot make the state folder " << state_folder_;
        return false;
    }
    const std::string lock_path = state_folder_ + "/" + kLockName;
    // O_CLOEXEC keeps service processes from inheriting the descriptor: a flock lasts while any
    // copy of it is open, so a service that outlived the supervisor would block the next one.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // LOCK_NB fails at once instead of waiting for the other holder. The kernel drops the lock
    // when its holder dies, so a lock file left behind by a crash does not stand in the way.
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
    {
        start_error_ = lock_fd_ < 0 ? "cannot open " + lock_path + ": " + std::strerror(errno)
                                    : "another supervisor runs on " + state_folder_;
        PLOG(ERROR) << "Another supervisor runs on " << state_folder_;
        return false;
    }
    if (!loadTable())
    {
        start_error_ = "the service table in " + state_folder_ + " cannot be read";
        return false;
    }

    // The lock is ours, so a socket left at the path is a stale one of an earlier supervisor.
    const std::string socket_path = protocol::supervisorSocketPath();
    ::unlink(socket_path.c_str());
    // This constructor opens, binds and listens in one step and reports failure by an exception,
    // which becomes a plain false here.
    try
    {
        acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(
            io_context_, asio::local::stream_protocol::endpoint(socket_path));
    }
    catch (const std::exception& error)
    {
        start_error_ = "cannot open the control socket " + socket_path + ": " + error.what();
        LOG(ERROR) << "Cannot open the control socket " << socket_path << ": " << error.what();
        return false;
    }
    // Anyone may ask; changes are checked per request by the caller's credentials.
    ::chmod(socket_path.c_str(), 0666);

    session_feed_ = std::make_unique<SessionFeed>(this);
    // Not fatal: without the session layer the services still run, they just get no session-change
    // controls.
    if (!session_monitor_.start(session_feed_.get()))
        LOG(WARNING) << "Session changes are not delivered: the session layer cannot be watched";

    asio::co_spawn(io_context_, acceptClients(), asio::detached);
    LOG(INFO) << "Supervisor started with " << services_.size() << " services on " << socket_path;

    // As the service manager at boot: the services that start automatically start now, each on
    // its own, so that one that hangs in its start holds up no other.
    for (const auto& entry : services_)
    {
        // A copy of the pointer, captured by the coroutine below, keeps the service alive even if
        // it is deleted from the table while it starts.
        std::shared_ptr<Service> service = entry.second;
        if (service->config.start_type != win::kServiceAutoStart)
            continue;
        LOG(INFO) << "Starting the automatic service " << entry.first;
        asio::co_spawn(
            io_context_,
            [this, service]() -> awaitable<void> {
                // The first field is the error code as text; a failure is logged and does not
                // affect the other services or the supervisor's own start.
                const std::vector<std::string> reply = co_await startService(service, {});
                if (reply.front() != "0")
                {
                    LOG(WARNING) << "The automatic service " << service->config.name
                                 << " did not start: error " << reply.front();
                }
            },
            asio::detached);
    }
    return true;
}

// Fails only when the folder cannot be opened. A damaged entry is logged and skipped, its file
// untouched, so one bad file does not keep the other services from loading.
bool Supervisor::loadTable()
{
    DIR* dir = ::opendir(state_folder_.c_str());
    if (!dir)
    {
        PLOG(ERROR) << "Cannot read the service table";
        return false;
    }
    while (dirent* entry = ::readdir(dir))
    {
        const std::string file = entry->d_name;
        if (!file.ends_with(kTableExtension))
            continue;
        std::ifstream in(state_folder_ + "/" + file);
        std::string line;
        std::getline(in, line);
        auto fields = protocol::decodeLine(line);
        auto service = std::make_shared<Service>();
        size_t index = 0;
        // The file must have the name that saveEntry() would give it; otherwise later saves and
        // removals would act on another file. An entry named "a" found in "b.service" is refused,
        // since its file is "a.service".
        if (!fields || !protocol::readConfig(*fields, &index, &service->config) ||
            !isValidName(service->config.name) || fileNameOf(service->config.name) != file)
        {
            LOG(ERROR) << "Damaged service entry left alone: " << file;
            continue;
        }
        service->status.service_type = service->config.service_type;
        // No process has been started yet, so each loaded service begins as stopped with pid 0.
        service->status.current_state = win::kServiceStopped;
        services_[service->config.name] = std::move(service);
    }
    ::closedir(dir);
    return true;
}

// Writes the entry to a ".new" file and renames it over the old one, so a reader, or a supervisor
// starting after a crash, finds either the old entry or the new one and not a mixture.
bool Supervisor::saveEntry(const ServiceConfig& config)
{
    std::vector<std::string> fields;
    protocol::appendConfig(config, &fields);
    const std::string line = protocol::encodeLine(fields);
    const std::string path = state_folder_ + "/" + fileNameOf(config.name);
    const std::string temporary = path + ".new";

    // O_TRUNC discards what an interrupted earlier save may have left in the temporary file.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure. The data is flushed before the rename, so the final name
    // is not given to a file whose content has yet to reach the disk.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void Supervisor::removeEntry(const std::string& name)
{
    const std::string path = state_folder_ + "/" + fileNameOf(name);
    ::unlink(path.c_str());
    // |name| may be a reference into the very entry erased here. The callers hold a shared_ptr to
    // the service, which keeps the string valid for the log line below.
    services_.erase(name);
    LOG(INFO) << "Service removed: " << name;
}

// Accepts until shutdown() closes the acceptor, which ends the pending accept with
// operation_aborted. Other errors keep the loop going.
awaitable<void> Supervisor::acceptClients()
{
    for (;;)
    {
        boost::system::error_code error;
        asio::local::stream_protocol::socket socket =
            co_await acceptor_->async_accept(asio::redirect_error(use_awaitable, error));
        if (error == asio::error::operation_aborted)
            co_return;
        if (error)
        {
            // With every descriptor taken, a guest's connection makes room: the connection
            // waiting may be root's, which is always served.
            if ((error == asio::error::no_descriptors || error.value() == ENFILE) &&
                guests_->closeOldest("every descriptor of the supervisor is in use"))
            {
                // The closed connection freed a descriptor, so the accept is tried again without a
                // pause. With no guest left to close, the pause below applies instead.
                continue;
            }
            LOG(WARNING) << "Accept failed: " << error.message();
            asio::steady_timer pause(io_context_, kAcceptRetryDelay);
            co_await pause.async_wait(asio::redirect_error(use_awaitable, error));
            continue;
        }

        // The kernel records these when the peer connects, so the user's identity does not depend
        // on anything the client writes in its request.
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        const int fd = socket.native_handle();
        // Leaving the round destroys the local socket, which closes the connection; the refusal of
        // a user with too many connections below works the same way.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            continue;
        const bool privileged = credentials.uid == 0 || credentials.uid == ::geteuid();
        // With a limit of 8 the ninth connection of a user is refused, while that user's eight
        // others stay open.
        if (!privileged && guests_->heldBy(credentials.uid) >= kMaxGuestConnectionsPerUser)
        {
            LOG_FOR_PEER(WARNING, "uid " + std::to_string(credentials.uid))
                << "Connection of uid " << credentials.uid << " refused: it holds "
                << kMaxGuestConnectionsPerUser << " already, the most one user may";
            continue;
        }
        // The newest guest takes the place of the oldest, whose request is the one most overdue.
        if (!privileged && guests_->open() >= guestDescriptorBudget())
            guests_->closeOldest("guests hold half of the supervisor's descriptors");
        // Each connection is served by its own coroutine, so a slow client does not hold up the
        // next accept.
        asio::co_spawn(io_context_, serveClient(std::move(socket), credentials.uid, privileged),
                       asio::detached);
    }
}

// Reads one line, answers it and closes the connection by letting the socket go. Guests get a
// smaller line limit, a time limit and a place on the list of guests; privileged peers get none of
// these.
awaitable<void> Supervisor::serveClient(asio::local::stream_protocol::socket accepted, uid_t uid,
                                        bool privileged)
{
    // Shared so that the guest list and the time limit can refer to the socket weakly and close it
    // early while this coroutine waits on it.
    auto socket = std::make_shared<asio::local::stream_protocol::socket>(std::move(accepted));
    std::optional<Guests::Hold> hold;
    std::optional<asio::steady_timer> time_limit;
    if (!privileged)
    {
        hold.emplace(guests_, uid, socket);
        // The line and the answer within the time limit, or the connection goes.
        time_limit.emplace(io_context_, kGuestTimeLimit);
        // Leaving the coroutine destroys the timer, which calls this handler with an error. The
        // weak pointer covers the case where the timer had already expired but the socket is gone.
        time_limit->async_wait(
            [weak = std::weak_ptr(socket), uid](boost::system::error_code error) {
                std::shared_ptr<asio::local::stream_protocol::socket> open = weak.lock();
                if (error || !open)
                    return;
                LOG_FOR_PEER(INFO, "uid " + std::to_string(uid))
                    << "Connection of uid " << uid
                    << " closed: its request and answer took longer than "
                    << kGuestTimeLimit.count() << " s";
                boost::system::error_code ignored;
                // Closing makes the pending read or write fail, and the exception ends the
                // coroutine through the catch below.
                open->close(ignored);
            });
    }

    try
    {
        std::string buffer;
        // When the limit is reached without a newline the read throws, so an overlong line gets no
        // answer and the connection just closes.
        co_await asio::async_read_until(
            *socket, asio::dynamic_buffer(buffer, privileged ? kMaxLineSize : kMaxGuestLineSize),
            '\n', use_awaitable);
        // Whatever follows the first newline is ignored: a connection carries one request.
        const size_t end = buffer.find('\n');
        auto request = protocol::decodeLine(std::string_view(buffer).substr(0, end));
        // Stands as the answer when the line cannot be decoded or has no fields.
        std::vector<std::string> reply = errorReply(win::kServiceErrorInvalidParameter);
        if (request && !request->empty())
            reply = co_await handleRequest(*request, privileged);
        co_await asio::async_write(*socket, asio::buffer(protocol::encodeLine(reply)),
                                   use_awaitable);
    }
    catch (const std::exception& error)
    {
        LOG(INFO) << "Client connection ended: " << error.what();
    }
}

// Checks run from the most open to the most restricted: ping and list need no service, create
// checks the caller itself, status and config are open to everyone, and the verbs after them need
// a privileged caller. A new verb gets its protection from where it is placed.
awaitable<std::vector<std::string>> Supervisor::handleRequest(
    const std::vector<std::string>& request, bool privileged)
{
    const std::string& verb = request[0];
    if (verb == "ping")
        co_return errorReply(0);

    if (verb == "list")
    {
        std::vector<std::string> reply = errorReply(0);
        for (const auto& [name, service] : services_)
        {
            reply.push_back(name);
            reply.push_back(service->config.display_name);
            std::vector<std::string> status = statusReply(*service);
            // Skips the first field of the status reply, its own error code, since the list has a
            // single code at its front. Each service adds its name, its display name and its
            // status fields.
            reply.insert(reply.end(), status.begin() + 1, status.end());
        }
        co_return reply;
    }

    if (verb == "create")
    {
        if (!privileged)
            co_return errorReply(win::kServiceErrorAccessDenied);
        ServiceConfig config;
        size_t index = 1;
        // Reading starts after the verb, and |index| must end at the last field, so surplus fields
        // are refused. The program must be an absolute path, as services run with "/" as their
        // working folder.
        if (!protocol::readConfig(request, &index, &config) || index != request.size() ||
            !isValidName(config.name) || config.command.empty() ||
            !config.command[0].starts_with("/"))
        {
            co_return errorReply(win::kServiceErrorInvalidParameter);
        }
        auto existing = services_.find(config.name);
        if (existing != services_.end())
        {
            co_return errorReply(existing->second->delete_pending
                                     ? win::kErrorServiceMarkedForDelete
                                     : win::kErrorServiceExists);
        }
        // The file is written before the table in memory changes, so a service that was reported
        // as installed is also there after a restart of the supervisor.
        if (!saveEntry(config))
        {
            const uint32_t error = static_cast<uint32_t>(errno);
            PLOG(ERROR) << "Cannot write the service entry of " << config.name;
            co_return errorReply(error);
        }
        auto service = std::make_shared<Service>();
        service->config = config;
        service->status.service_type = config.service_type;
        service->status.current_state = win::kServiceStopped;
        services_[config.name] = service;
        LOG(INFO) << "Service installed: " << config.name;
        co_return errorReply(0);
    }

    // The verbs below take the service's name as their first argument.
    if (request.size() < 2)
        co_return errorReply(win::kServiceErrorInvalidParameter);
    auto found = services_.find(request[1]);
    if (found == services_.end())
        co_return errorReply(win::kErrorServiceDoesNotExist);
    // An own reference, because the entry may leave the table while this coroutine waits in a
    // start or a control.
    std::shared_ptr<Service> service = found->second;

    if (verb == "status")
        co_return statusReply(*service);

    if (verb == "config")
    {
        std::vector<std::string> reply = errorReply(0);
        protocol::appendConfig(service->config, &reply);
        co_return reply;
    }

    if (!privileged)
        co_return errorReply(win::kServiceErrorAccessDenied);

    // A service marked for deletion still takes controls, so it can be stopped (and then goes);
    // it can no longer be started, changed or deleted again.
    if (verb == "control")
    {
        uint32_t control = 0, event_type = 0, event_data = 0;
        // Exactly five fields: verb, name, control, event type and event data, the last three as
        // unsigned 32-bit numbers.
        if (request.size() != 5 || !protocol::parseUint32(request[2], &control) ||
            !protocol::parseUint32(request[3], &event_type) ||
            !protocol::parseUint32(request[4], &event_data))
        {
            co_return errorReply(win::kServiceErrorInvalidParameter);
        }
        co_return co_await controlService(service, control, event_type, event_data);
    }

    if (service->delete_pending)
        co_return errorReply(win::kErrorServiceMarkedForDelete);

    if (verb == "delete")
    {
        // With a process alive the entry stays, so that the service can still be asked about and
        // stopped; it goes when the process ends. Without one it goes at once.
        if (service->pid != 0)
        {
            service->delete_pending = true;
            LOG(INFO) << "Service marked for deletion: " << service->config.name;
        }
        else
        {
            removeEntry(service->config.name);
        }
        co_return errorReply(0);
    }

    if (verb == "describe" || verb == "failure")
    {
        // The change is made on a copy and taken over only once it is saved, so a failed write
        // leaves the configuration in use as it was.
        ServiceConfig config = service->config;
        uint32_t delay = 0;
        if (verb == "describe" && request.size() == 3)
            config.description = request[2];
        else if (verb == "failure" && request.size() == 3 &&
                 protocol::parseUint32(request[2], &delay))
            config.restart_delay_ms = delay;
        else
            co_return errorReply(win::kServiceErrorInvalidParameter);
        if (!saveEntry(config))
            co_return errorReply(static_cast<uint32_t>(errno));
        service->config = config;
        co_return errorReply(0);
    }

    // The size check above guarantees a name at index 1, so begin() + 2 is valid and gives an
    // empty list when no arguments follow.
    if (verb == "start")
        co_return co_await startService(
            service, std::vector<std::string>(request.begin() + 2, request.end()));

    co_return errorReply(win::kServiceErrorInvalidParameter);
}

std::vector<std::string> Supervisor::statusReply(const Service& service) const
{
    std::vector<std::string> reply = errorReply(0);
    ServiceStatus status = service.status;
    // Taken from the supervisor's own record, 0 without a process, whatever the service reported
    // about itself.
    status.process_id = static_cast<uint32_t>(service.pid);
    // A service reports STOPPED before its process has ended; until the process is reaped the
    // service is still stopping, so that whoever waits for STOPPED may start it again at once.
    if (service.pid != 0 && status.current_state == win::kServiceStopped)
        status.current_state = win::kServiceStopPending;
    protocol::appendStatus(status, &reply);
    return reply;
}

// Launches the process and waits until it says "hello", ends or runs out of time. The reply is "0"
// only when this very process connected.
awaitable<std::vector<std::string>> Supervisor::startService(std::shared_ptr<Service> service,
                                                             std::vector<std::string> arguments)
{
    // A start that meets a process on its way out (a stop asked for, or STOPPED reported) waits
    // for its end rather than refusing: the stop has been answered, so the caller may go on.
    if (service->pid != 0 && (service->stop_requested || service->stopped_reported))
    {
        // The wait ends on any other pid, not only on 0, since another caller may have started the
        // service first; the check below then answers "already running".
        const pid_t stopping = service->pid;
        co_await waitFor(
            service, [&] { return service->pid != stopping; }, kControlTimeout);
    }
    if (service->pid != 0)
        co_return errorReply(win::kErrorServiceAlreadyRunning);
    // Checked after the wait above, during which the service may have been marked for deletion or
    // the supervisor told to end.
    if (service->delete_pending)
        co_return errorReply(win::kErrorServiceMarkedForDelete);
    if (shutting_down_)
        co_return errorReply(win::kErrorServiceNotActive);
    // This start takes the place of the scheduled restart.
    if (service->restart_timer)
        service->restart_timer->cancel();

    if (!launch(service, std::move(arguments)))
        co_return errorReply(win::kErrorProcessAborted);

    const pid_t pid = service->pid;
    const bool connected = co_await waitFor(
        service, [&] { return service->connected || service->pid != pid; }, kStartTimeout);
    // The pid is compared too, so that the connection of a later process is not taken for the
    // success of this one.
    if (service->connected && service->pid == pid)
        co_return errorReply(0);
    // Timed out with the process still there. The kill does not set stop_requested, so unless the
    // service had reported STOPPED, onProcessEnded() counts this as a failure and applies the
    // restart delay.
    if (!connected && service->pid == pid)
    {
        LOG(WARNING) << "Service did not connect in time, ended: " << service->config.name;
        ::kill(pid, SIGKILL);
        co_return errorReply(win::kErrorServiceRequestTimeout);
    }
    // The process ended, or was replaced, before it could be seen as connected.
    co_return errorReply(win::kErrorProcessAborted);
}

// Creates the channel, starts the process and sets its two coroutines going. The service record
// changes only once the process exists, so a false result leaves it as it was.
bool Supervisor::launch(const std::shared_ptr<Service>& service, std::vector<std::string> arguments)
{
    int pair[2];
    // pair[0] stays here and pair[1] goes to the service. SOCK_CLOEXEC keeps both ends from
    // leaking into other services' processes, where a copy would hold the channel open.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    {
        PLOG(ERROR) << "socketpair failed";
        return false;
    }

    base::ProcessOptions options;
    options.argv = service->config.command;
    options.environment.emplace();
    for (char** entry = environ; *entry; ++entry)
    {
        std::string_view text(*entry);
        // Values inherited from the supervisor's own environment are left out, so that the service
        // sees only the pair added below. The "=" keeps variables whose names merely begin the
        // same.
        if (text.starts_with(std::string(protocol::kChannelVariable) + "=") ||
            text.starts_with(std::string(protocol::kNameVariable) + "="))
        {
            continue;
        }
        options.environment->emplace_back(text);
    }
    options.environment->push_back(std::string(protocol::kChannelVariable) + "=" +
                                   std::to_string(kServiceChannelFd));
    options.environment->push_back(std::string(protocol::kNameVariable) + "=" +
                                   service->config.name);
    options.descriptors = {{pair[1], kServiceChannelFd}};
    options.working_folder = "/";
    // A service starts with the default signal dispositions, in a process group of its own.
    options.default_signals = true;
    options.new_process_group = true;

    // The supervisor's copy of the service's end is closed straight after. While it stayed open,
    // the channel would show no end of file when the service goes.
    std::unique_ptr<base::Process> process = base::Process::start(options);
    ::close(pair[1]);
    if (!process)
    {
        PLOG(ERROR) << "Cannot start " << service->config.command[0];
        ::close(pair[0]);
        return false;
    }
    const pid_t pid = process->pid();

    // From here the record describes the new process; flags left from the previous one would make
    // it look connected or already stopped.
    service->pid = pid;
    service->connected = false;
    service->stop_requested = false;
    service->stopped_reported = false;
    service->start_arguments = std::move(arguments);
    service->status = ServiceStatus();
    service->status.service_type = service->config.service_type;
    service->status.current_state = win::kServiceStartPending;
    // The socket object now owns pair[0] and closes it.
    service->channel = std::make_unique<asio::local::stream_protocol::socket>(
        io_context_, asio::local::stream_protocol(), pair[0]);
    LOG(INFO) << "Service process started: " << service->config.name << " (pid " << pid << ")";

    asio::co_spawn(io_context_, readChannel(service), asio::detached);
    asio::co_spawn(io_context_, watchProcess(service, std::move(process)), asio::detached);
    return true;
}

// Handles the lines of one process until the channel closes: "hello" is answered with "start",
// "status" replaces the stored status and "answer" counts a control's result. Each accepted line
// wakes the waiters so that they check their conditions again.
awaitable<void> Supervisor::readChannel(std::shared_ptr<Service> service)
{
    const pid_t pid = service->pid;
    // Lives across the rounds because a read may bring in more than one line; the rest is kept for
    // the next round.
    std::string buffer;
    try
    {
        for (;;)
        {
            // The size includes the newline: for "abc\n" it is 4, so the 3 bytes before the
            // newline are decoded and 4 are erased.
            const size_t size = co_await asio::async_read_until(
                *service->channel, asio::dynamic_buffer(buffer, kMaxLineSize), '\n', use_awaitable);
            auto fields = protocol::decodeLine(std::string_view(buffer).substr(0, size - 1));
            buffer.erase(0, size);
            if (service->pid != pid || !fields || fields->empty())
                continue;

            const std::string& verb = fields->front();
            if (verb == "hello" && fields->size() == 2 && !service->connected)
            {
                // A different name is only logged. The channel itself tells which service this is,
                // since it was made for that process.
                if ((*fields)[1] != service->config.name)
                {
                    LOG(WARNING) << "Service " << service->config.name
                                 << " connected under the name " << (*fields)[1];
                }
                service->connected = true;
                std::vector<std::string> start = {"start"};
                start.insert(start.end(), service->start_arguments.begin(),
                             service->start_arguments.end());
                sendToService(*service, start);
            }
            else if (verb == "status")
            {
                size_t index = 1;
                ServiceStatus status;
                if (!protocol::readStatus(*fields, &index, &status))
                    continue;
                service->status = status;
                // Follows the latest report, so a later status other than STOPPED clears it again.
                service->stopped_reported = status.current_state == win::kServiceStopped;
                LOG(INFO) << "Status of " << service->config.name << ": " << status.current_state;
            }
            else if (verb == "answer" && fields->size() == 3)
            {
                uint32_t answer = 0;
                if (protocol::parseUint32((*fields)[2], &answer))
                {
                    service->last_answer = answer;
                    // Counted, because two controls in a row may get the same answer;
                    // controlService() notices a new one by the count, not by the value.
                    ++service->answers;
                }
            }
            notify(*service);
        }
    }
    catch (const std::exception&)
    {
        // The service closed its channel; its process end is handled by watchProcess.
    }
}

// Waits for the end of one process without blocking the loop when a pidfd is available, reaps it
// and passes its status on.
awaitable<void> Supervisor::watchProcess(std::shared_ptr<Service> service,
                                         std::unique_ptr<base::Process> process)
{
    const pid_t pid = process->pid();
    // A pidfd becomes readable when its process ends, so the coroutine can wait for it like any
    // other descriptor.
    if (process->pidfd() >= 0)
    {
        // The descriptor object owns what it is given; the process keeps its own.
        asio::posix::stream_descriptor descriptor(io_context_,
                                                  ::fcntl(process->pidfd(), F_DUPFD_CLOEXEC, 0));
        boost::system::error_code error;
        co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::redirect_error(use_awaitable, error));
    }
    const int wait_status = process->wait(base::Process::kNoTimeLimit).value_or(0);
    if (service->pid == pid)
        onProcessEnded(service, wait_status);
}

// Brings the record to its stopped state, wakes the waiters and then chooses between removing the
// entry, scheduling a restart and doing nothing more.
void Supervisor::onProcessEnded(const std::shared_ptr<Service>& service, int wait_status)
{
    LOG(INFO) << "Service process ended: " << service->config.name << " (status " << wait_status
              << ")";
    const bool failed = !service->stopped_reported;
    // Cleared before notify(), since waiters for the end of a process test the pid.
    service->pid = 0;
    service->connected = false;
    if (service->channel)
    {
        // Ends the pending read of readChannel() with an error, which finishes that coroutine.
        boost::system::error_code ignored;
        service->channel->close(ignored);
    }
    service->status.current_state = win::kServiceStopped;
    service->status.controls_accepted = 0;
    service->status.check_point = 0;
    service->status.wait_hint = 0;
    // A service that reported STOPPED keeps the exit code it gave; one that vanished without a
    // report gets this code instead.
    if (failed)
        service->status.win32_exit_code = win::kErrorProcessAborted;
    notify(*service);

    // Deletion goes before the failure action, so a service marked for deletion is not restarted
    // even if it crashed.
    if (service->delete_pending)
    {
        removeEntry(service->config.name);
        return;
    }

    // The failure action: a process that ended without reporting STOPPED, and not on request,
    // is started again after the delay.
    if (failed && !service->stop_requested && !shutting_down_ &&
        service->config.restart_delay_ms > 0)
    {
        LOG(INFO) << "Service " << service->config.name << " failed; restart in "
                  << service->config.restart_delay_ms << " ms";
        service->restart_timer = std::make_unique<asio::steady_timer>(
            io_context_, std::chrono::milliseconds(service->config.restart_delay_ms));
        // A cancelled timer arrives with an error. The other conditions are checked because they
        // may have changed during the delay, for instance by a start from a client.
        service->restart_timer->async_wait([this, service](boost::system::error_code error) {
            if (error || service->pid != 0 || shutting_down_ || service->delete_pending)
                return;
            asio::co_spawn(
                io_context_,
                [this, service]() -> awaitable<void> { co_await startService(service, {}); },
                asio::detached);
        });
    }
}

// Checks that the service can take the control now, sends it, and waits for an answer or the end
// of the process. Replies with the handler's error or, on success, with the service's status.
awaitable<std::vector<std::string>> Supervisor::controlService(std::shared_ptr<Service> service,
                                                               uint32_t control,
                                                               uint32_t event_type,
                                                               uint32_t event_data)
{
    if (service->pid == 0 || service->status.current_state == win::kServiceStopped)
        co_return errorReply(win::kErrorServiceNotActive);

    const uint32_t accepted = service->status.controls_accepted;
    const bool user_defined = control >= 128 && control <= 255;
    // The bit the service must have announced in controls_accepted. It stays 0 for interrogate and
    // for the user-defined controls 128 to 255, which need none.
    uint32_t needed = 0;
    switch (control)
    {
        case win::kServiceControlStop:
            needed = win::kServiceAcceptStop;
            break;
        case win::kServiceControlShutdown:
            needed = win::kServiceAcceptShutdown;
            break;
        case win::kServiceControlPowerEvent:
            needed = win::kServiceAcceptPowerEvent;
            break;
        case win::kServiceControlSessionChange:
            needed = win::kServiceAcceptSessionChange;
            break;
        case win::kServiceControlInterrogate:
            break;
        default:
            if (!user_defined)
                co_return errorReply(win::kServiceErrorInvalidParameter);
    }
    // A service that is still starting or already stopping takes nothing but interrogate, so a
    // stop sent during its start is refused here.
    if (service->status.current_state != win::kServiceRunning &&
        control != win::kServiceControlInterrogate)
    {
        co_return errorReply(win::kErrorServiceCannotAcceptControl);
    }
    if (needed != 0 && !(accepted & needed))
        co_return errorReply(win::kErrorInvalidServiceControl);

    const pid_t pid = service->pid;
    // Noted before the control goes out, so that the answer to it is seen as new.
    const uint64_t answers_before = service->answers;
    if (control == win::kServiceControlStop)
    {
        // A stop travels as SIGTERM instead of a line on the channel. The flag is set first, so
        // that the end of the process is taken as requested whenever it comes.
        service->stop_requested = true;
        ::kill(pid, SIGTERM);
    }
    else
    {
        sendToService(*service, {"control", std::to_string(control), std::to_string(event_type),
                                 std::to_string(event_data)});
    }

    // The end of the process also counts as an answer, since a service may exit before its answer
    // arrives.
    const bool answered = co_await waitFor(
        service, [&] { return service->answers > answers_before || service->pid != pid; },
        kControlTimeout);
    if (!answered)
        co_return errorReply(win::kErrorServiceRequestTimeout);
    // A non-zero answer is the handler's own error and is passed on, but only if it comes from the
    // process that got the control.
    if (service->pid == pid && service->last_answer != 0)
        co_return errorReply(service->last_answer);
    // A service marked for deletion leaves the table with its process, so a status asked after
    // this answer would find nothing: the stop is answered once the process has ended.
    if (control == win::kServiceControlStop && service->delete_pending)
        co_await waitFor(
            service, [&] { return service->pid != pid; }, kControlTimeout);
    co_return statusReply(*service);
}

// Does nothing when the channel is missing or closed, and only logs a failed write; a caller that
// expects an answer finds out through its own wait.
void Supervisor::sendToService(Service& service, const std::vector<std::string>& fields)
{
    if (!service.channel || !service.channel->is_open())
        return;
    auto line = std::make_shared<std::string>(protocol::encodeLine(fields));
    // Lines are short and the channel's buffer is large; a service that stops reading loses
    // nothing it could still act on.
    boost::system::error_code error;
    // Written in one blocking call, so a line is complete before another one can start.
    asio::write(*service.channel, asio::buffer(*line), error);
    if (error)
        LOG(WARNING) << "Cannot reach service " << service.config.name << ": " << error.message();
}

// Cancelling only queues the waiters' wake-up. They take themselves off the list later, so it does
// not change under this loop.
void Supervisor::notify(Service& service)
{
    for (asio::steady_timer* waiter : service.waiters)
        waiter->cancel();
}

// Suspends until ready() holds, checking again after each notify(). Gives true when the condition
// holds and false once the timeout has passed; the condition must depend on state whose changes
// are followed by notify().
awaitable<bool> Supervisor::waitFor(std::shared_ptr<Service> service, std::function<bool()> ready,
                                    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so a change that arrives at the last moment
    // still counts as success.
    while (!ready())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        // Set to the fixed deadline, so that wake-ups for unrelated changes do not extend the
        // wait.
        asio::steady_timer timer(io_context_, deadline);
        // The list holds a plain pointer to a timer in this coroutine's frame, so the entry is
        // removed as soon as the wait returns.
        auto position = service->waiters.insert(service->waiters.end(), &timer);
        boost::system::error_code error;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
        service->waiters.erase(position);
    }
    co_return true;
}

void Supervisor::deliverSessionChange(win::SessionStatus status, uint32_t session_id)
{
    LOG(INFO) << "Session change " << win::sessionStatusToString(status) << " of session "
              << session_id;
    for (auto& [name, service] : services_)
    {
        // Services that are not running or did not ask for session changes are skipped. Unlike
        // controlService(), nothing waits for an answer, so one slow service does not delay the
        // others.
        if (service->pid == 0 || service->status.current_state != win::kServiceRunning ||
            !(service->status.controls_accepted & win::kServiceAcceptSessionChange))
        {
            continue;
        }
        // The status goes in the event type field and the session's id in the event data field.
        sendToService(*service,
                      {"control", std::to_string(win::kServiceControlSessionChange),
                       std::to_string(static_cast<uint32_t>(status)), std::to_string(session_id)});
    }
}

// Returns at once; the work goes on in a coroutine that calls |done| after the last service has
// ended or its wait has run out. The io_context must keep running until then.
void Supervisor::shutdown(std::function<void()> done)
{
    // Set before anything else: from now on startService() refuses and a failed service is not
    // restarted.
    shutting_down_ = true;
    session_monitor_.stop();
    if (acceptor_)
    {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }

    asio::co_spawn(
        io_context_,
        [this, done = std::move(done)]() -> awaitable<void> {
            // Own references, as services marked for deletion leave the table while this coroutine
            // waits.
            std::vector<std::shared_ptr<Service>> running;
            for (auto& [name, service] : services_)
            {
                if (service->restart_timer)
                    service->restart_timer->cancel();
                if (service->pid == 0)
                    continue;
                running.push_back(service);
                // Services that accept the shutdown control get it on their channel; the others,
                // including those still starting, get SIGTERM.
                if (service->status.current_state == win::kServiceRunning &&
                    (service->status.controls_accepted & win::kServiceAcceptShutdown))
                {
                    sendToService(
                        *service,
                        {"control", std::to_string(win::kServiceControlShutdown), "0", "0"});
                }
                else
                {
                    service->stop_requested = true;
                    ::kill(service->pid, SIGTERM);
                }
            }
            // All services were told to end above, so they end side by side and most waits here
            // are short. The grace period counts from a service's turn in this loop: two that hang
            // take about 40 seconds, not 20.
            for (const std::shared_ptr<Service>& service : running)
            {
                if (!co_await waitFor(
                        service, [&] { return service->pid == 0; }, kShutdownGrace))
                {
                    LOG(WARNING) << "Service " << service->config.name
                                 << " did not end after shutdown; killed";
                    ::kill(service->pid, SIGKILL);
                    // Gives watchProcess() time to reap the killed process. The result is not
                    // used, so |done| is called even if this wait runs out.
                    co_await waitFor(
                        service, [&] { return service->pid == 0; }, std::chrono::seconds(5));
                }
            }
            ::unlink(protocol::supervisorSocketPath().c_str());
            // The socket is already gone here, so new callers find no supervisor while the program
            // winds down.
            done();
        },
        asio::detached);
}

} // namespace supervisor
