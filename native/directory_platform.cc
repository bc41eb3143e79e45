#include "native/directory_platform.h"

#include "native/path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace native {

namespace {

// Folders are created for everyone to enter; the process's umask narrows this.
constexpr mode_t kCreateMode = 0777;

// The entries of the folder at |path| in the order of their names. The system lists a folder in
// no particular order; sorting keeps walks, class paths and digests of folders repeatable.
std::vector<std::string> listFolder(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir))
    {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

bool DirectoryPlatform::create()
{
    return !path_.empty() && mkdir(path_.c_str(), kCreateMode) == 0;
}

bool DirectoryPlatform::remove()
{
    return !path_.empty() && rmdir(path_.c_str()) == 0;
}

void DirectoryPlatform::walk(const WalkCallback& callback) const
{
    if (path_.empty())
        return;
    std::string folder = path_;
    while (!folder.empty() && folder.back() == Path::kSeparator)
        folder.pop_back();
    for (const std::string& name : listFolder(path_))
        callback(Path(Path::join(folder, name)));
}

} // namespace native
