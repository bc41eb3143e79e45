#include "base/log_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/environment.h"

namespace base {

namespace {

constexpr char kLogFolderName[] = "Orvinta";
// Root's, under /var/log.
constexpr char kLogFolderSystemName[] = "orvinta";

// A folder of the current user that no other user can write in (links followed), so that no one
// else can make a name in it first.
bool isOwnUnsharedFolder(const std::string& path)
{
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == geteuid() && (info.st_mode & 022) == 0;
}

std::string variable(const char* name)
{
    std::string value;
    if (!getEnvironmentVariable(name, &value))
        value.clear();
    return value;
}

} // namespace

bool ensurePrivateFolder(const std::filesystem::path& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;

    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
    if (ok && (info.st_mode & 077) != 0)
        ok = fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

int openPrivateFile(const std::filesystem::path& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::vector<std::filesystem::path> logFolderCandidates()
{
    std::vector<std::filesystem::path> candidates;
    const std::string uid = std::to_string(geteuid());
    const std::string temp = variable("TMPDIR");
    // A temporary folder named for this process (the scripts and tests give each run one).
    if (!temp.empty())
    {
        candidates.emplace_back(std::filesystem::path(temp) / kLogFolderName);
        candidates.emplace_back(std::filesystem::path(temp) / (kLogFolderName + ("-" + uid)));
    }
    if (geteuid() == 0)
    {
        // Root's own folder, which no other user can make first: the service and the supervisor
        // (TMPDIR unset under systemd) log here, and so does root when the names above are taken.
        candidates.emplace_back(std::filesystem::path(variable("ORVINTA_ROOT") + "/var/log") /
                                kLogFolderSystemName);
        return candidates;
    }
    const std::string runtime = variable("XDG_RUNTIME_DIR");
    if (isOwnUnsharedFolder(runtime))
        candidates.emplace_back(std::filesystem::path(runtime) / kLogFolderName);
    const std::string home = variable("HOME");
    if (isOwnUnsharedFolder(home))
        candidates.emplace_back(std::filesystem::path(home) / (std::string(".") + kLogFolderName));
    if (temp.empty())
    {
        // The shared temporary folder last, where another user may have made the names first.
        candidates.emplace_back(std::filesystem::path("/tmp") / kLogFolderName);
        candidates.emplace_back(std::filesystem::path("/tmp") / (kLogFolderName + ("-" + uid)));
    }
    return candidates;
}

bool defaultLogFolder(std::filesystem::path* folder)
{
    for (const std::filesystem::path& candidate : logFolderCandidates())
    {
        // Parents as they come (a temporary folder named but not made yet, the system's
        // log folder under a test's root); the folder itself is made private.
        std::error_code error;
        std::filesystem::create_directories(candidate.parent_path(), error);
        if (ensurePrivateFolder(candidate))
        {
            *folder = candidate;
            return true;
        }
    }
    return false;
}

} // namespace base
