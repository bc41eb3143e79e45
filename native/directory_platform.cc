#include "native/directory_platform.h"

#include "native/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace native {

namespace {

// Folders are created for everyone to enter; the process's umask narrows this.
constexpr mode_t kDirectoryCreateMode = 0777;

struct Entry
{
    std::string name;
    bool is_directory;
};

// The entries of the folder at |path| in the order of their names. The system lists a folder in
// no particular order; sorting keeps walks, class paths and digests of folders repeatable.
std::vector<Entry> listFolder(const std::string& path)
{
    std::vector<Entry> entries;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return entries;
    while (const dirent* entry = readdir(dir))
    {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        bool is_directory = entry->d_type == DT_DIR;
        // Some file systems leave the type to a look at the entry itself.
        if (entry->d_type == DT_UNKNOWN)
        {
            struct stat status;
            is_directory = fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(status.st_mode);
        }
        entries.push_back({entry->d_name, is_directory});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

} // namespace

bool DirectoryPlatform::create()
{
    return !path_.empty() && mkdir(path_.c_str(), kDirectoryCreateMode) == 0;
}

bool DirectoryPlatform::remove()
{
    return !path_.empty() && rmdir(path_.c_str()) == 0;
}

void DirectoryPlatform::walk(const WalkCallback& callback) const
{
    walk([&callback](const Path& entry, bool) { callback(entry); });
}

void DirectoryPlatform::walk(const TypedWalkCallback& callback) const
{
    if (path_.empty())
        return;
    std::string folder = path_;
    while (!folder.empty() && folder.back() == Path::kSeparator)
        folder.pop_back();
    for (const Entry& entry : listFolder(path_))
        callback(Path(Path::join(folder, entry.name)), entry.is_directory);
}

} // namespace native
