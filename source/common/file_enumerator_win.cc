/*
 * Walks an open folder one entry at a time and describes each entry. The constructor already reads
 * the first one, so a caller tests isAtEnd(), uses fileData() and then calls advance(). A null
 * find_handle_ is the end of the walk, whether the entries ran out, reading failed or the listing
 * could not start.
 */
#include "common/file_enumerator_win.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"
#include "common/path_walk.h"

namespace common {

FileEnumerator::FileEnumerator(base::win::ScopedHandle folder)
{
    find_handle_ = ::fdopendir(folder);
    if (!find_handle_)
    {
        error_code_ = openError(errno);
        return;
    }
    // The directory stream now owns the descriptor and closedir() closes it. On the failure path
    // above, |folder| still closes it.
    folder.release();
    readEntry();
}

// static
proto::FileError FileEnumerator::openError(int error)
{
    switch (error)
    {
        case EACCES:
        case EPERM:
            return proto::FILE_ERROR_ACCESS_DENIED;
        // A drive without a medium, or one that does not answer.
        case ENOMEDIUM:
        case EIO:
            return proto::FILE_ERROR_DISK_NOT_READY;
        default:
            errno = error;
            PLOG(WARNING) << "Unhandled error code";
            return proto::FILE_ERROR_SUCCESS;
    }
}

FileEnumerator::~FileEnumerator()
{
    if (find_handle_)
        ::closedir(find_handle_);
}

void FileEnumerator::advance()
{
    if (find_handle_)
        readEntry();
}

void FileEnumerator::readEntry()
{
    for (;;)
    {
        // readdir() returns null both at the end and on an error; only errno tells them apart, so
        // it must be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(find_handle_);
        if (!entry)
        {
            if (errno != 0)
                PLOG(WARNING) << "Directory listing ended early";
            ::closedir(find_handle_);
            find_handle_ = nullptr;
            return;
        }

        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;

        struct stat status;
        const int dir_fd = ::dirfd(find_handle_);
        if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            // Gone since it was listed.
            continue;
        }
        if (S_ISLNK(status.st_mode))
        {
            // The kernel would follow a link into this process's own proc entry and describe
            // the service's descriptors; the walk refuses it, and the link is described itself.
            PathWalk walk;
            base::win::ScopedHandle target;
            struct stat target_status;
            // O_PATH locates the target without opening it for reading, so a FIFO or device is not
            // disturbed. If either call fails, |status| still describes the link.
            if (walk.openIn(dir_fd, entry->d_name, O_PATH, &target) == PathWalk::Result::OK &&
                ::fstat(target, &target_status) == 0)
            {
                status = target_status;
            }
        }

        find_data_.name = entry->d_name;
        find_data_.is_directory = S_ISDIR(status.st_mode);
        find_data_.size = find_data_.is_directory ? 0 : static_cast<uint64_t>(status.st_size);
        find_data_.modification_time = status.st_mtim.tv_sec;
        return;
    }
}

} // namespace common
