#ifndef NATIVE_DIRECTORY_PLATFORM_H
#define NATIVE_DIRECTORY_PLATFORM_H

#include <functional>
#include <string>

namespace native {

class Path;

// A folder by its full path. Every operation on an empty path fails.
class DirectoryPlatform
{
public:
    using WalkCallback = std::function<void(const Path&)>;
    // With whether the entry is a folder (a link to one is not).
    using TypedWalkCallback = std::function<void(const Path&, bool is_directory)>;

    explicit DirectoryPlatform(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // Creates the folder (not its parents); false when it exists already.
    bool create();
    // Removes the folder when it is empty.
    bool remove();
    // Calls |callback| for each immediate entry ("." and ".." left out) in the order of their
    // names; a missing or unreadable folder gives no call.
    void walk(const WalkCallback& callback) const;
    // The same walk, telling folders apart as the listing reports them, so that a recursive walk
    // needs no further look at each entry.
    void walk(const TypedWalkCallback& callback) const;

private:
    std::string path_;
};

} // namespace native

#endif // NATIVE_DIRECTORY_PLATFORM_H
