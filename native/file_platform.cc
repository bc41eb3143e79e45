/*
 * Implements file access with POSIX calls on one path and at most one descriptor. open() sets fd_,
 * read(), readAt() and write() use it, and close() gives it up; create(), rename() and remove()
 * work by path and leave fd_ as it is. Moving hands the descriptor over and leaves -1 behind, so a
 * single object closes it.
 */
#include "native/file_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace native {

namespace {

// Writes go out in pieces of this size, as the updater always wrote its files.
constexpr size_t kWritePiece = 64 * 1024;
// Files are created for everyone to read; the process's umask narrows this.
constexpr mode_t kFileCreateMode = 0666;

int openFlags(const std::string& mode)
{
    // O_CLOEXEC keeps the descriptor out of programs started by exec. For example, "wb+" gives
    // O_WRONLY with O_CREAT and O_TRUNC, while "b" gives plain O_RDWR.
    int flags = O_CLOEXEC;
    if (mode.find('r') != std::string::npos)
        flags |= O_RDONLY;
    else if (mode.find('w') != std::string::npos)
        flags |= O_WRONLY;
    else
        flags |= O_RDWR;
    if (mode.find('+') != std::string::npos)
        flags |= O_CREAT | O_TRUNC;
    return flags;
}

} // namespace

FilePlatform::FilePlatform(std::string path) : path_(std::move(path)) {}

FilePlatform::~FilePlatform()
{
    close();
}

FilePlatform::FilePlatform(FilePlatform&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      read_failed_(std::exchange(other.read_failed_, false))
{}

FilePlatform& FilePlatform::operator=(FilePlatform&& other) noexcept
{
    // Without this check a self-move would close the object's own descriptor.
    if (this != &other)
    {
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        read_failed_ = std::exchange(other.read_failed_, false);
    }
    return *this;
}

bool FilePlatform::open(const std::string& mode)
{
    // An earlier descriptor is given up first, so a failed open leaves the object closed.
    close();
    read_failed_ = false;
    if (path_.empty())
        return false;
    const int flags = openFlags(mode);
    int fd;
    do
    {
        fd = ::open(path_.c_str(), flags, kFileCreateMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;

    // The system lets a folder be opened for reading, so the type is checked on the descriptor
    // before fd_ takes it.
    struct stat status;
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode))
    {
        ::close(fd);
        // Set after ::close(), which may change errno itself.
        errno = EISDIR;
        return false;
    }
    fd_ = fd;
    return true;
}

bool FilePlatform::create()
{
    if (path_.empty())
        return true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileCreateMode);
    if (fd < 0)
        return true;
    ::close(fd);
    return false;
}

size_t FilePlatform::read(std::span<uint8_t> buffer)
{
    // Returns before any system call, so reading a closed file does not set read_failed_.
    if (fd_ < 0 || buffer.empty())
        return 0;
    ssize_t result;
    do
    {
        result = ::read(fd_, buffer.data(), buffer.size());
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        read_failed_ = true;
    return result > 0 ? static_cast<size_t>(result) : 0;
}

bool FilePlatform::write(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return true;
    if (fd_ < 0)
        return false;
    while (!bytes.empty())
    {
        // A write may take fewer bytes than asked, so the loop advances by the result. 100000
        // bytes go out as 65536 and then 34464 when each write is complete.
        const size_t piece = std::min(bytes.size(), kWritePiece);
        const ssize_t result = ::write(fd_, bytes.data(), piece);
        if (result < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too; otherwise the loop could repeat without progress.
        if (result <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(result));
    }
    return true;
}

size_t FilePlatform::readAt(std::span<uint8_t> buffer, uint64_t offset)
{
    if (fd_ < 0 || buffer.empty())
        return 0;
    ssize_t result;
    do
    {
        // pread does not move the file position, so these reads can be mixed with read().
        result = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        read_failed_ = true;
    return result > 0 ? static_cast<size_t>(result) : 0;
}

bool FilePlatform::rename(const std::string& target)
{
    if (path_.empty() || target.empty())
        return false;
    return std::rename(path_.c_str(), target.c_str()) == 0;
}

bool FilePlatform::remove()
{
    return !path_.empty() && unlink(path_.c_str()) == 0;
}

void FilePlatform::close()
{
    // fd_ becomes -1 before the system call, so a second close(), such as the destructor's, does
    // nothing.
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

} // namespace native
