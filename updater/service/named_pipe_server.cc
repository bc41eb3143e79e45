#include "updater/service/named_pipe_server.h"

#include "base/win/login_session_win.h"
#include "updater/util/logger.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace updater::service {

namespace {

constexpr char kBrokenPipe[] = "ERROR_BROKEN_PIPE";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kSocketMode = 0660;
constexpr int kBacklog = 16;
// After a failed accept that time may cure, the listener tries again this much later: soon enough
// that a client hardly notices, seldom enough not to spin while the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetryDelay(100);

// Failures of accept that leave the listener sound: the process or the system out of descriptors
// or memory, and errors of a connection that went away before it was taken.
bool passingAcceptError(int error)
{
    switch (error)
    {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
            return true;
        default:
            return false;
    }
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string systemText(int error)
{
    return std::to_string(error) + " (" + std::strerror(error) + ")";
}

// The socket's folder must be ours alone: nobody else may swap the socket for another.
bool safeFolder(const std::string& folder)
{
    if (mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
    {
        if (errno == ENOENT)
        {
            if (!safeFolder(parentOf(folder)))
                return false;
            if (mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
                return false;
        }
        else
        {
            return false;
        }
    }
    struct stat status;
    if (lstat(folder.c_str(), &status) != 0)
        return false;
    if (!S_ISDIR(status.st_mode))
    {
        util::Logger::log("Refused the pipe folder " + folder + ": not a folder");
        return false;
    }
    return true;
}

} // namespace

void NamedPipeServer::NamedPipeInputStream::read(std::span<uint8_t> buffer)
{
    DCHECK_CALLED_ON_VALID_SEQUENCE(server_->read_sequence_checker_);
    size_t done = 0;
    while (done < buffer.size())
    {
        const ssize_t result = ::recv(server_->fd_, buffer.data() + done, buffer.size() - done, 0);
        if (result > 0)
        {
            done += static_cast<size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        const int error = result == 0 ? 0 : errno;
        util::Logger::log("success = 0 " + std::to_string(error) + " " + std::to_string(error));
        if (result == 0 || error == ECONNRESET || error == EPIPE || error == EBADF)
            throw IOException(kBrokenPipe);
        throw IOException("ReadFile() failed. WinError: " + std::to_string(error));
    }
    util::Logger::log("success = 1 0 0");
}

void NamedPipeServer::NamedPipeOutputStream::write(std::span<const uint8_t> bytes)
{
    std::lock_guard lock(server_->write_lock_);
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t result =
            ::send(server_->fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (result > 0)
        {
            done += static_cast<size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EBADF))
            throw IOException(kBrokenPipe);
        throw IOException("WriteFile() failed. WinError: " + std::to_string(result < 0 ? errno : 0));
    }
}

NamedPipeServer::NamedPipeServer(int fd, Peer peer) : fd_(fd), peer_(peer) {}

NamedPipeServer::~NamedPipeServer()
{
    close();
    ::close(fd_);
}

void NamedPipeServer::close()
{
    util::Logger::log("Closing pipe server");
    // shutdown wakes a blocked read on another thread; the descriptor itself stays valid until
    // the destructor, so no other file can take its number meanwhile.
    ::shutdown(fd_, SHUT_RDWR);
    util::Logger::log("Pipe server closed");
}

// static
std::unique_ptr<PipeListener> PipeListener::create(const std::string& path, const std::string& group)
{
    util::Logger::log("Creating named pipe at path: " + path);
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path))
    {
        util::Logger::log("Failed to create named pipe. Error: path too long");
        return nullptr;
    }
    const std::string folder = parentOf(path);
    if (!safeFolder(folder))
    {
        util::Logger::log("Failed to create named pipe. Error: unsafe folder " + folder);
        return nullptr;
    }
    struct stat status;
    if (lstat(folder.c_str(), &status) != 0 || status.st_uid != geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        util::Logger::log("Failed to create named pipe. Error: folder " + folder +
                          " is not owned by the service alone");
        return nullptr;
    }
    if (lstat(path.c_str(), &status) == 0)
    {
        if (!S_ISSOCK(status.st_mode))
        {
            util::Logger::log("Failed to create named pipe. Error: " + path + " is not a socket");
            return nullptr;
        }
        unlink(path.c_str());
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        util::Logger::log("Failed to create named pipe. Error: " + systemText(errno));
        return nullptr;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Nobody may reach the socket before its mode and group are set.
    const mode_t old_mask = umask(0177);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    umask(old_mask);
    std::optional<gid_t> gid;
    if (const struct group* entry = getgrnam(group.c_str()))
        gid = entry->gr_gid;
    if (bound != 0 || (gid && chown(path.c_str(), geteuid(), *gid) != 0) ||
        chmod(path.c_str(), gid ? kSocketMode : 0600) != 0 || listen(fd, kBacklog) != 0)
    {
        util::Logger::log("Failed to create named pipe. Error: " + systemText(errno));
        ::close(fd);
        return nullptr;
    }
    util::Logger::log("Created named pipe: " + path);
    return std::unique_ptr<PipeListener>(new PipeListener(fd, path, gid));
}

PipeListener::PipeListener(int fd, std::string path, std::optional<gid_t> group)
    : fd_(fd), path_(std::move(path)), group_(group)
{
}

PipeListener::~PipeListener()
{
    close();
    ::close(fd_);
    unlink(path_.c_str());
}

void PipeListener::close()
{
    ::shutdown(fd_, SHUT_RDWR);
}

bool PipeListener::admits(uid_t uid) const
{
    if (uid == 0 || uid == geteuid())
        return true;
    if (!group_)
        return false;
    const passwd* user = getpwuid(uid);
    if (!user)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
    {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(count));
    for (gid_t gid : groups)
    {
        if (gid == *group_)
            return true;
    }
    return false;
}

std::unique_ptr<NamedPipeServer> PipeListener::accept()
{
    bool failing = false;
    for (;;)
    {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (!passingAcceptError(error))
                return nullptr;
            // The client stays queued; once per run of failures in the log.
            if (!failing)
                util::Logger::log("Failed to accept a client, trying again. Error: " +
                                  systemText(error));
            failing = true;
            std::this_thread::sleep_for(kAcceptRetryDelay);
            continue;
        }
        failing = false;
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            !admits(credentials.uid))
        {
            util::Logger::log("Refused a client of uid " + std::to_string(credentials.uid));
            ::close(fd);
            continue;
        }
        NamedPipeServer::Peer peer;
        peer.pid = credentials.pid;
        peer.uid = credentials.uid;
        uint32_t session = 0;
        if (base::win::processIdToSessionId(credentials.pid, &session))
            peer.session_id = session;
        return std::make_unique<NamedPipeServer>(fd, peer);
    }
}

std::string updaterPipePath()
{
    const char* root = std::getenv("ORVINTA_ROOT");
    std::string folder = root ? root : "";
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    return folder + "/run/orvinta/VelmoraUpdater";
}

std::string updaterGroup()
{
    return ORVINTA_UPDATER_GROUP;
}

} // namespace updater::service
