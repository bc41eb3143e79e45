/*
 * Makes single changes to the file system, passing the kill point just before each one so that a
 * test can cut the process there. Removing a tree combines them: removeTree() opens the folder,
 * compares its identity on that descriptor if asked to, lets emptyFolder() clear it through
 * descriptors, and removes the empty folder by name last. Callers read errno after a failure, so
 * nothing may disturb it after the system call.
 */
#include "updater/commands/install_files.h"

#include "updater/commands/install_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace updater::commands::install_files {

namespace {

constexpr char kKillPoint[] = "op";

constexpr int64_t kNsPerSecond = 1'000'000'000;

// With an empty |path| and AT_EMPTY_PATH this describes |fd| itself, which lets removeTree() check
// the very folder it has open.
std::optional<FileId> idAt(int fd, const char* path, int flags)
{
    struct statx status;
    if (statx(fd, path, flags, STATX_INO | STATX_BTIME, &status) != 0)
        return std::nullopt;
    // The mask tells whether the file system supplied a birth time. 2 s and 5 ns become
    // 2000000005.
    const int64_t born = (status.stx_mask & STATX_BTIME) != 0
                             ? static_cast<int64_t>(status.stx_btime.tv_sec) * kNsPerSecond +
                                   status.stx_btime.tv_nsec
                             : 0;
    return FileId{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, born};
}

struct DirCloser
{
    void operator()(DIR* dir) const { closedir(dir); }
};

// Empties the folder |fd| (which it closes) and removes what it held; true when all went.
bool emptyFolder(int fd)
{
    const std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir)
    {
        // fdopendir() takes over the descriptor only when it succeeds; after that, closing |dir|
        // closes it.
        close(fd);
        return false;
    }
    // Names are collected before anything is removed, since changing a folder while reading it may
    // make readdir() skip entries.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get()))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    bool emptied = true;
    for (const std::string& name : names)
    {
        struct stat status;
        if (fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            emptied = emptied && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(status.st_mode))
        {
            // O_NOFOLLOW makes the open fail if the folder was swapped for a link since fstatat().
            const int child =
                openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !emptyFolder(child))
            {
                emptied = false;
                continue;
            }
            installKillPoint(kKillPoint);
            // The call stands left of "&& emptied" so that it still runs after an earlier failure:
            // as much as possible goes.
            emptied = (unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && emptied;
        }
        else
        {
            installKillPoint(kKillPoint);
            emptied = (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) && emptied;
        }
    }
    return emptied;
}

} // namespace

std::optional<FileId> idOf(const std::string& path)
{
    return idAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

void beforeChange()
{
    installKillPoint(kKillPoint);
}

bool rename(const std::string& from, const std::string& to)
{
    installKillPoint(kKillPoint);
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool unlink(const std::string& path)
{
    installKillPoint(kKillPoint);
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool removeFolder(const std::string& path)
{
    installKillPoint(kKillPoint);
    return rmdir(path.c_str()) == 0;
}

bool makeFolder(const std::string& path, mode_t mode)
{
    installKillPoint(kKillPoint);
    return mkdir(path.c_str(), mode) == 0;
}

bool makeFolders(const std::string& path)
{
    std::vector<std::string> missing;
    std::filesystem::path folder(path);
    struct stat status;
    // Climbs to the nearest existing ancestor. For /a/b/c with only /a there, this collects /a/b/c
    // and /a/b, made below in reverse.
    while (!folder.empty() && lstat(folder.c_str(), &status) != 0 && errno == ENOENT)
    {
        missing.push_back(folder.string());
        if (folder == folder.parent_path())
            break;
        folder = folder.parent_path();
    }
    for (auto step = missing.rbegin(); step != missing.rend(); ++step)
    {
        // Another process making the same folder at the same time is no failure.
        if (!makeFolder(*step) && errno != EEXIST)
            return false;
    }
    // stat() follows links, so a link to a folder counts as one.
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool removeTree(const std::string& path, std::optional<FileId> expected)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT)
            return !expected;
        // A file or a link: only what is not a folder goes by name.
        if (expected || (errno != ENOTDIR && errno != ELOOP))
            return false;
        return unlink(path);
    }
    if (expected && idAt(fd, "", AT_EMPTY_PATH) != expected)
    {
        close(fd);
        return false;
    }
    if (!emptyFolder(fd))
        return false;
    return removeFolder(path) || errno == ENOENT;
}

} // namespace updater::commands::install_files
