/*
 * Mounts a tmpfs of limited size and lets a test use up its space. path_ doubles as the success
 * flag: it is set only after the mount succeeded, and the destructor unmounts and removes the
 * folder only when it is set.
 */
#include "native/test/small_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace native::test {

SmallFileSystem::SmallFileSystem(const std::string& mount_point, size_t size_bytes)
{
    if (mkdir(mount_point.c_str(), 0755) != 0 && errno != EEXIST)
        return;
    const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    {
        // Printed before rmdir, which may overwrite errno.
        std::perror("mount tmpfs");
        rmdir(mount_point.c_str());
        return;
    }
    path_ = mount_point;
}

SmallFileSystem::~SmallFileSystem()
{
    if (path_.empty())
        return;
    // Has to come before rmdir, which fails on a folder that is still a mount point.
    umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
}

bool SmallFileSystem::fill(const std::string& file_name) const
{
    const std::string path = path_ + "/" + file_name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0)
    {}
    // A last partial page may still fit byte by byte.
    while (write(fd, block.data(), 1) > 0)
    {}
    // Read before close, which may change errno; only a full disk counts as success.
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

} // namespace native::test
