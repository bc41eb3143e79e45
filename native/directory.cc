#include "native/directory.h"

#include "native/path_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace native {

namespace {

// Removes the folder |name| inside the folder |parent_fd| with everything below it. Every step
// works relative to an open folder and never follows a link, so a link met on the way, or one
// swapped in while the tree is removed, is deleted itself and its target is left alone.
void removeTreeAt(int parent_fd, const char* name)
{
    const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
    {
        if (DIR* dir = fdopendir(fd))
        {
            std::vector<std::string> names;
            while (const dirent* entry = readdir(dir))
            {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            }
            for (const std::string& entry : names)
            {
                struct stat status;
                if (fstatat(fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (S_ISDIR(status.st_mode))
                    removeTreeAt(fd, entry.c_str());
                else
                    unlinkat(fd, entry.c_str(), 0);
            }
            closedir(dir); // closes fd
        }
        else
        {
            close(fd);
        }
    }
    unlinkat(parent_fd, name, AT_REMOVEDIR);
}

} // namespace

Directory::Directory(const Path& path) : path_(path), platform_(path.fullPath()) {}

Directory::Directory(const std::string& path) : Directory(Path(path)) {}

bool Directory::createRecursive()
{
    if (path_.fullPath().empty())
        return false;

    // Climb to the first folder that exists, remembering the names below it.
    std::vector<std::string> missing;
    Path current = path_;
    while (!PathPlatform::exist(current.fullPath()))
    {
        if (!current.name().empty())
            missing.push_back(current.name());
        Path parent(current.parent());
        if (parent.fullPath() == current.fullPath())
            return false;
        current = std::move(parent);
    }

    std::string base = current.fullPath();
    for (auto name = missing.rbegin(); name != missing.rend(); ++name)
    {
        base = Path::join(base, *name);
        // Another process creating the same folder at the same time is no failure.
        if (!DirectoryPlatform(base).create() && !PathPlatform::isDirectory(base))
            return false;
    }
    return true;
}

void Directory::removeRecursive()
{
    std::string folder = path_.fullPath();
    while (!folder.empty() && folder.back() == Path::kSeparator)
        folder.pop_back();
    // An empty path, and the root, are never removed.
    if (folder.empty())
        return;

    struct stat status;
    if (lstat(folder.c_str(), &status) != 0)
        return;
    if (S_ISLNK(status.st_mode))
    {
        unlink(folder.c_str());
        return;
    }
    if (!S_ISDIR(status.st_mode))
        return;

    const Path entry(folder);
    const int parent_fd = ::open(entry.parent().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0)
        return;
    removeTreeAt(parent_fd, entry.name().c_str());
    ::close(parent_fd);
}

void Directory::walkRecursive(bool include_directories, const WalkCallback& callback) const
{
    platform_.walk([&](const Path& entry, bool is_directory) {
        if (is_directory)
        {
            if (include_directories)
                callback(entry);
            Directory(entry).walkRecursive(include_directories, callback);
        }
        else
        {
            callback(entry);
        }
    });
}

} // namespace native
