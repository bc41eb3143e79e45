#ifndef NATIVE_PATH_PLATFORM_H
#define NATIVE_PATH_PLATFORM_H

#include <cstdint>
#include <optional>
#include <string>

namespace native {

// Questions about one entry of the file system, asked of the entry itself: a symbolic link is
// answered for the link, never for what it points to, so walks and removals never leave the tree
// they were given. Every question about an empty path answers false or 0.
class PathPlatform
{
public:
    static constexpr char kSeparator = '/';

    // True when the entry exists (a link whose target is missing exists too).
    static bool exist(const std::string& path);
    // The size in bytes of a regular file; 0 for anything else and when it cannot be read.
    static uint64_t size(const std::string& path);
    // True for a folder; false for a link to one.
    static bool isDirectory(const std::string& path);
    // True for a regular file; false for a link to one.
    static bool isRegularFile(const std::string& path);
    // The size of a regular file; nothing for anything else (one look at the entry for both).
    static std::optional<uint64_t> regularFileSize(const std::string& path);
};

} // namespace native

#endif // NATIVE_PATH_PLATFORM_H
