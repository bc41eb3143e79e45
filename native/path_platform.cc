/*
 * Answers each question with a fresh lstat through entryStatus, so nothing is cached between
 * calls. A failed lstat, whatever its cause, reads the same as a missing entry.
 */
#include "native/path_platform.h"

#include <sys/stat.h>

namespace native {

namespace {

bool entryStatus(const std::string& path, struct stat* status)
{
    // Fills |status| only when this returns true, so callers must test the result before reading a
    // field.
    return !path.empty() && lstat(path.c_str(), status) == 0;
}

} // namespace

// static
bool PathPlatform::exist(const std::string& path)
{
    struct stat status;
    return entryStatus(path, &status);
}

// static
uint64_t PathPlatform::size(const std::string& path)
{
    struct stat status;
    if (!entryStatus(path, &status) || !S_ISREG(status.st_mode))
        return 0;
    return static_cast<uint64_t>(status.st_size);
}

// static
bool PathPlatform::isDirectory(const std::string& path)
{
    struct stat status;
    return entryStatus(path, &status) && S_ISDIR(status.st_mode);
}

// static
bool PathPlatform::isRegularFile(const std::string& path)
{
    struct stat status;
    return entryStatus(path, &status) && S_ISREG(status.st_mode);
}

// static
std::optional<uint64_t> PathPlatform::regularFileSize(const std::string& path)
{
    struct stat status;
    // Unlike size(), this tells an empty file (0) from one that is missing or not regular
    // (nothing).
    if (!entryStatus(path, &status) || !S_ISREG(status.st_mode))
        return std::nullopt;
    return static_cast<uint64_t>(status.st_size);
}

} // namespace native
