#include "base/ipc/win/named_pipe_win.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/win/login_session_win.h"

namespace base::win {

namespace {

constexpr char kDefaultIpcDirectory[] = "/tmp/.orvinta-ipc";
constexpr char kIpcDirectoryVariable[] = "ORVINTA_IPC_DIR";
constexpr char kSocketPrefix[] = "orvinta.";

// The input and output buffers of a pipe instance.
constexpr int kPipeBufferSize = 524288;

} // namespace

std::string ipcDirectory()
{
    const char* directory = std::getenv(kIpcDirectoryVariable);
    if (directory && directory[0] != '\0')
        return directory;
    return kDefaultIpcDirectory;
}

bool ensureIpcDirectory(const std::string& directory)
{
    if (::mkdir(directory.c_str(), 01777) == 0)
    {
        // mkdir applies the umask; the shared directory needs the full mode.
        if (::chmod(directory.c_str(), 01777) != 0)
        {
            PLOG(ERROR) << "chmod failed for " << directory;
            return false;
        }
    }
    else if (errno != EEXIST)
    {
        PLOG(ERROR) << "mkdir failed for " << directory;
        return false;
    }

    struct stat info;
    if (::lstat(directory.c_str(), &info) != 0)
    {
        PLOG(ERROR) << "lstat failed for " << directory;
        return false;
    }
    if (!S_ISDIR(info.st_mode))
    {
        LOG(ERROR) << "Not a directory: " << directory;
        return false;
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
    {
        LOG(ERROR) << "IPC directory " << directory << " is owned by another user (" << info.st_uid
                   << ")";
        return false;
    }
    // Without the sticky bit any user could remove or replace another user's sockets.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX))
    {
        LOG(ERROR) << "IPC directory " << directory << " is writable by others but not sticky";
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

    std::string path = ipcDirectory() + '/' + kSocketPrefix + id;
    if (path.size() >= sizeof(sockaddr_un::sun_path))
    {
        LOG(ERROR) << "Channel id is too long for a socket address: " << id;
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

int connectSocket(const std::string& path, int timeout_ms)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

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
