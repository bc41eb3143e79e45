#ifndef NATIVE_PATH_H
#define NATIVE_PATH_H

#include "native/path_platform.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace native {

class Directory;

namespace files {
class File;
} // namespace files

// An immutable, normalised path. The full form is absolute and resolved lexically against the
// current folder ("." and ".." steps and repeated separators are folded, links are not
// followed); a text that has no full form (an empty text, or one holding a zero character) gives
// an empty full path, on which every file and folder operation fails. Building a Path touches
// nothing on disk.
class Path
{
public:
    static constexpr char kSeparator = PathPlatform::kSeparator;

    Path() = default;
    explicit Path(std::string source);

    const PathPlatform& platform() const { return platform_; }
    // The text as given.
    const std::string& source() const { return source_; }
    // The absolute, normalised form; a trailing separator of the source is kept.
    const std::string& fullPath() const { return full_path_; }
    // The part of the full path after its last separator (empty for "/" and "dir/").
    const std::string& name() const { return name_; }
    // The full path cut at its last separator and stripped of trailing separators; "/" for an
    // entry directly below the root, and for the root itself.
    const std::string& parent() const { return parent_; }

    files::File toFile() const;
    Directory toDirectory() const;

    // Strips the trailing separators of every part (not the leading ones) and joins the parts
    // with one separator between neighbours. Empty parts are kept, so an empty part gives two
    // separators in a row.
    static std::string join(std::initializer_list<std::string_view> parts);

    template <typename... Parts>
    static std::string join(const Parts&... parts)
    {
        return join({std::string_view(parts)...});
    }

    friend bool operator==(const Path& a, const Path& b) { return a.full_path_ == b.full_path_; }

private:
    PathPlatform platform_;
    std::string source_;
    std::string full_path_;
    std::string name_;
    std::string parent_;
};

} // namespace native

#endif // NATIVE_PATH_H
