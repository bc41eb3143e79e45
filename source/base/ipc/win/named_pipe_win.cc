#include "base/ipc/win/named_pipe_win.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_printf.h"
#include "base/strings/unicode.h"
#include "base/win/login_session_win.h"

namespace base::win {

namespace {

constexpr char kIpcDirectoryVariable[] = "ORVINTA_IPC_DIR";
constexpr char kRootVariable[] = "ORVINTA_ROOT";
constexpr char kSharedIpcDirectory[] = "/run/orvinta-ipc";
constexpr char kPrivateIpcDirectoryPrefix[] = "/tmp/.orvinta-ipc-";
constexpr char kRuntimeDirectoryVariable[] = "XDG_RUNTIME_DIR";
constexpr char kRuntimeIpcDirectory[] = "/orvinta-ipc";
constexpr char kHomeVariable[] = "HOME";
constexpr char kHomeIpcDirectory[] = "/.orvinta-ipc";
constexpr char kSocketPrefix[] = "orvinta.";

// The input and output buffers of a pipe instance.
constexpr int kPipeBufferSize = 524288;

// The room a folder must leave in a socket address for "orvinta.<id>": the longest ids in use,
// the cursor pipes' "ipc_channel_client_cursor_<pid>.<counter>.<random>", take at most 63.
constexpr size_t kSocketNameRoom = 64;

// Tries for a temporary socket name that nobody holds.
constexpr int kMaxTempNameAttempts = 16;

constexpr mode_t kSharedMode = 01777;
constexpr mode_t kPrivateMode = 0700;

// Makes |path| with |mode| exactly (mkdir applies the umask). Answers false, after a log line,
// unless it was made or was there already.
bool makeDirectory(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) == 0)
    {
        if (::chmod(path.c_str(), mode) != 0)
        {
            PLOG(ERROR) << "chmod failed for " << path;
            return false;
        }
        return true;
    }
    if (errno == EEXIST)
        return true;
    PLOG(ERROR) << "mkdir failed for " << path;
    return false;
}

// The user's runtime folder, when it is one that only the user can write to: an absolute path
// to a real folder (not a link) that the user owns, mode 0700. Logind makes it so; anything
// else may have been laid out by someone else.
std::optional<std::string> runtimeDirectory()
{
    const char* value = std::getenv(kRuntimeDirectoryVariable);
    if (!value || value[0] == '\0')
        return std::nullopt;

    struct stat info;
    if (value[0] == '/' && ::lstat(value, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700)
    {
        return std::string(value);
    }

    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
    {
        LOG(WARNING) << kRuntimeDirectoryVariable << " (" << value
                     << ") is not a folder of this user with mode 0700; not used for pipes";
    }
    return std::nullopt;
}

// The user's home folder ($HOME, else the user database's), when only the user can make a
// folder in it: an absolute path to a folder (a link to one counts as what it leads to) that the
// user owns and group and others may not write, short enough to leave room for socket names.
// Unlike /tmp, nobody else can make the pipe folder there first.
std::optional<std::string> homeDirectory()
{
    std::string home;
    const char* value = std::getenv(kHomeVariable);
    if (value && value[0] != '\0')
    {
        home = value;
    }
    else
    {
        const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry;
        passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir)
        {
            home = found->pw_dir;
        }
    }

    struct stat info;
    if (home.empty() || home.front() != '/' ||
        home.size() + std::strlen(kHomeIpcDirectory) + 1 + kSocketNameRoom >=
            sizeof(sockaddr_un::sun_path) ||
        ::stat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)))
    {
        return std::nullopt;
    }
    return home;
}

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

// Closes |fd| and removes |path| while keeping the errno of the failure that led here.
int failCreate(int fd, const std::string& path)
{
    const int saved_errno = errno;
    ::unlink(path.c_str());
    ::close(fd);
    errno = saved_errno;
    return -1;
}

} // namespace

IpcDirectory ipcDirectoryChoice()
{
    const char* configured = std::getenv(kIpcDirectoryVariable);
    if (configured && configured[0] != '\0')
        return {configured, IpcDirectoryKind::CONFIGURED};

    const char* root = std::getenv(kRootVariable);
    std::string shared = std::string(root ? root : "") + kSharedIpcDirectory;
    struct stat info;
    if (::geteuid() == 0 || ::lstat(shared.c_str(), &info) == 0)
        return {shared, IpcDirectoryKind::SHARED};

    if (std::optional<std::string> runtime = runtimeDirectory())
        return {*runtime + kRuntimeIpcDirectory, IpcDirectoryKind::PRIVATE};
    if (std::optional<std::string> home = homeDirectory())
        return {*home + kHomeIpcDirectory, IpcDirectoryKind::PRIVATE};
    return {kPrivateIpcDirectoryPrefix + std::to_string(::geteuid()), IpcDirectoryKind::PRIVATE};
}

std::string ipcDirectory()
{
    return ipcDirectoryChoice().path;
}

bool ensureIpcDirectory(const IpcDirectory& directory)
{
    const std::string& path = directory.path;
    const uid_t own_uid = ::geteuid();

    switch (directory.kind)
    {
        case IpcDirectoryKind::CONFIGURED:
            if (!makeDirectory(path, kSharedMode))
                return false;
            break;
        case IpcDirectoryKind::SHARED:
            // Only root makes it, inside a folder no other user may write to, so nobody can
            // make it first.
            if (own_uid == 0)
            {
                const std::string parent = path.substr(0, path.rfind('/'));
                if (!parent.empty() && !makeDirectory(parent, 0755))
                    return false;
                if (!makeDirectory(path, kSharedMode))
                    return false;
            }
            break;
        case IpcDirectoryKind::PRIVATE:
            if (!makeDirectory(path, kPrivateMode))
                return false;
            break;
    }

    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
    {
        PLOG(ERROR) << "lstat failed for " << path;
        return false;
    }
    if (!S_ISDIR(info.st_mode))
    {
        LOG(ERROR) << "Not a directory: " << path;
        return false;
    }

    const bool owner_ok = directory.kind == IpcDirectoryKind::CONFIGURED
                              ? info.st_uid == 0 || info.st_uid == own_uid
                          : directory.kind == IpcDirectoryKind::SHARED ? info.st_uid == 0
                                                                       : info.st_uid == own_uid;
    if (!owner_ok)
    {
        LOG(ERROR) << "IPC directory " << path << " is owned by another user (" << info.st_uid
                   << "); no pipe is served there";
        return false;
    }

    if (directory.kind == IpcDirectoryKind::PRIVATE && (info.st_mode & 077))
    {
        // Ours, so ours to close to others.
        if (::chmod(path.c_str(), kPrivateMode) != 0)
        {
            PLOG(ERROR) << "chmod failed for " << path;
            return false;
        }
        info.st_mode &= ~static_cast<mode_t>(077);
    }
    if (directory.kind == IpcDirectoryKind::SHARED && own_uid == 0 &&
        (info.st_mode & 07777) != kSharedMode)
    {
        if (::chmod(path.c_str(), kSharedMode) != 0)
        {
            PLOG(ERROR) << "chmod failed for " << path;
            return false;
        }
        info.st_mode = (info.st_mode & ~static_cast<mode_t>(07777)) | kSharedMode;
    }

    // Without the sticky bit any user could remove or replace another user's sockets.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX))
    {
        LOG(ERROR) << "IPC directory " << path << " is writable by others but not sticky";
        return false;
    }
    return true;
}

std::optional<std::string> pipeSocketPath(const std::wstring& pipe_name)
{
    const std::wstring prefix(kPipeNamePrefix);
    if (pipe_name.size() <= prefix.size() || pipe_name.compare(0, prefix.size(), prefix) != 0)
    {
        LOG(ERROR) << "Not a pipe name of this system: " << utf8FromWide(pipe_name);
        return std::nullopt;
    }

    std::string id = utf8FromWide(pipe_name.substr(prefix.size()));
    // The id becomes one file name inside the IPC directory and nothing else.
    if (id.empty() || id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
    {
        LOG(ERROR) << "Invalid channel id: " << id;
        return std::nullopt;
    }

    const IpcDirectory directory = ipcDirectoryChoice();
    std::string path = directory.path + '/' + kSocketPrefix + id;
    if (path.size() >= sizeof(sockaddr_un::sun_path))
    {
        LOG(ERROR) << "Channel id is too long for a socket address: " << id;
        return std::nullopt;
    }

    // Whoever holds a private folder holds every pipe in it: one that another user made first
    // (or a link in its place) is not ours to use, as a server or as a client.
    struct stat info;
    if (directory.kind == IpcDirectoryKind::PRIVATE &&
        ::lstat(directory.path.c_str(), &info) == 0 &&
        (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()))
    {
        // Every pipe of the process meets it again; once is enough to say so.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true))
        {
            LOG(ERROR) << "The pipe folder " << directory.path
                       << " is not a folder of this user (owner " << info.st_uid
                       << "): no pipe of this process is served or reached; set "
                       << kRuntimeDirectoryVariable << " to a folder of this user with mode 0700, "
                       << "or give the user a home folder that only it may write";
        }
        return std::nullopt;
    }
    return path;
}

bool peerCredentials(int socket_fd, PeerCredentials* credentials)
{
    ucred cred;
    socklen_t length = sizeof(cred);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    if (length != sizeof(cred))
    {
        errno = EPROTO;
        return false;
    }
    credentials->pid = cred.pid;
    credentials->uid = cred.uid;
    credentials->gid = cred.gid;
    return true;
}

bool processSessionId(pid_t pid, uint32_t* session_id)
{
    return processIdToSessionId(pid, session_id);
}

void setPipeBufferSizes(int socket_fd)
{
    int size = kPipeBufferSize;
    ::setsockopt(socket_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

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

std::optional<uid_t> foreignFileOwner(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || info.st_uid == 0 ||
        info.st_uid == ::geteuid())
    {
        return std::nullopt;
    }
    return info.st_uid;
}

int createPipeSocket(const std::string& path, mode_t mode, std::optional<uid_t> peer_uid,
                     int backlog, bool replace, SocketFileId* id)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;

    // The temporary name is random, so that nobody can lay it out beforehand, and never taken
    // over from whoever holds it: a name in use draws another.
    const std::string directory = ipcDirectory();
    std::random_device random_device;
    std::mt19937_64 generator(random_device());
    std::string temp_path;
    for (int attempt = 0;; ++attempt)
    {
        temp_path = directory + stringPrintf("/.o%d.%016llx", ::getpid(),
                                             static_cast<unsigned long long>(generator()));
        sockaddr_un address;
        if (!makeSocketAddress(temp_path, &address))
        {
            const int saved_errno = errno;
            ::close(fd);
            errno = saved_errno;
            return -1;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            break;
        if (errno != EADDRINUSE || attempt + 1 == kMaxTempNameAttempts)
        {
            const int saved_errno = errno;
            ::close(fd);
            errno = saved_errno;
            return -1;
        }
    }

    if (::chmod(temp_path.c_str(), mode) != 0)
        return failCreate(fd, temp_path);

    // The one intended peer gets the file; root needs no grant.
    const uid_t own_uid = ::geteuid();
    if (peer_uid && *peer_uid != own_uid && *peer_uid != 0 &&
        ::chown(temp_path.c_str(), *peer_uid, static_cast<gid_t>(-1)) != 0)
    {
        if (errno != EPERM)
            return failCreate(fd, temp_path);
        LOG(INFO) << "Cannot hand the pipe to uid " << *peer_uid
                  << "; every local user may reach it, only allowed users are accepted";
        if (::chmod(temp_path.c_str(), 0666) != 0)
            return failCreate(fd, temp_path);
    }

    if (::listen(fd, backlog) != 0)
        return failCreate(fd, temp_path);
    if (replace)
    {
        // One step, over whatever sits there by then: the other user never gets the name back
        // in between.
        if (::rename(temp_path.c_str(), path.c_str()) != 0)
            return failCreate(fd, temp_path);
    }
    else
    {
        if (::link(temp_path.c_str(), path.c_str()) != 0)
            return failCreate(fd, temp_path);
        ::unlink(temp_path.c_str());
    }

    struct stat info;
    if (::lstat(path.c_str(), &info) == 0)
    {
        id->device = info.st_dev;
        id->inode = info.st_ino;
    }
    return fd;
}

void removePipeSocket(const std::string& path, const SocketFileId& id)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && info.st_dev == id.device && info.st_ino == id.inode)
        ::unlink(path.c_str());
}

int connectSocket(const std::string& path, int timeout_ms)
{
    sockaddr_un address;
    if (!makeSocketAddress(path, &address))
        return -1;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;

    // A Unix-domain connect waits for room in the server's queue for at most the send timeout.
    timeval timeout;
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = (timeout_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    int result;
    do
    {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);

    if (result != 0)
    {
        int saved_errno = errno;
        ::close(fd);
        errno = saved_errno;
        return -1;
    }

    timeout.tv_sec = 0;
    timeout.tv_usec = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    setPipeBufferSizes(fd);
    return fd;
}

} // namespace base::win
