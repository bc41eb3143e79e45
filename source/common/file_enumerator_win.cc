#include "common/file_enumerator_win.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"

namespace common {

FileEnumerator::FileEnumerator(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        find_handle_ = ::fdopendir(fd);
        if (!find_handle_)
            ::close(fd);
    }

    if (!find_handle_)
    {
        switch (errno)
        {
            case EACCES:
            case EPERM:
                error_code_ = proto::FILE_ERROR_ACCESS_DENIED;
                break;
            // A drive without a medium, or one that does not answer.
            case ENOMEDIUM:
            case EIO:
                error_code_ = proto::FILE_ERROR_DISK_NOT_READY;
                break;
            default:
                PLOG(WARNING) << "Unhandled error code";
                break;
        }
        return;
    }

    readEntry();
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
        if (::fstatat(dir_fd, entry->d_name, &status, 0) != 0 &&
            ::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            // Gone since it was listed.
            continue;
        }

        find_data_.name = entry->d_name;
        find_data_.is_directory = S_ISDIR(status.st_mode);
        find_data_.size = find_data_.is_directory ? 0 : static_cast<uint64_t>(status.st_size);
        find_data_.modification_time = status.st_mtim.tv_sec;
        return;
    }
}

} // namespace common
