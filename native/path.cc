#include "native/path.h"

#include "native/directory.h"
#include "native/file.h"

#include <unistd.h>

#include <memory>
#include <vector>

namespace native {

namespace {

constexpr char kSep = Path::kSeparator;

std::string currentFolder()
{
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    return cwd ? std::string(cwd.get()) : std::string();
}

// The absolute form of |source| with "." and ".." steps and repeated separators folded, the way
// the system normalises a path without looking at the disk. A trailing separator is kept; ".."
// at the root stays at the root.
// True for an absolute path that normalising would leave as it is: no empty, "." or ".." step.
// Most paths the updater builds are such, and need no further work.
bool isNormalAbsolute(std::string_view path)
{
    if (path.empty() || path.front() != kSep)
        return false;
    size_t begin = 1;
    while (begin < path.size())
    {
        size_t end = path.find(kSep, begin);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view segment = path.substr(begin, end - begin);
        // An empty segment in the middle is a repeated separator; at the end, a trailing one.
        if ((segment.empty() && end != path.size()) || segment == "." || segment == "..")
            return false;
        begin = end + 1;
    }
    return true;
}

std::string fullPathOf(const std::string& source)
{
    if (source.empty() || source.find('\0') != std::string::npos)
        return std::string();
    if (isNormalAbsolute(source))
        return source;

    std::string absolute;
    if (source.front() == kSep)
    {
        absolute = source;
    }
    else
    {
        const std::string cwd = currentFolder();
        if (cwd.empty())
            return std::string();
        absolute = cwd + kSep + source;
    }

    std::vector<std::string_view> segments;
    const std::string_view text(absolute);
    size_t begin = 0;
    bool ends_in_folder = false;
    while (begin <= text.size())
    {
        size_t end = text.find(kSep, begin);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view segment = text.substr(begin, end - begin);
        const bool last = end == text.size();
        if (segment == "..")
        {
            if (!segments.empty())
                segments.pop_back();
        }
        else if (!segment.empty() && segment != ".")
        {
            segments.push_back(segment);
        }
        if (last)
        {
            // "dir/", "dir/." and "dir/.." all name a folder; keep the separator only where the
            // source ended with one, as the system does.
            ends_in_folder = segment.empty();
            break;
        }
        begin = end + 1;
    }

    std::string full;
    for (std::string_view segment : segments)
    {
        full += kSep;
        full += segment;
    }
    if (full.empty() || ends_in_folder)
        full += kSep;
    return full;
}

std::string stripTrailingSeparators(std::string text)
{
    while (!text.empty() && text.back() == kSep)
        text.pop_back();
    return text;
}

} // namespace

Path::Path(std::string source) : source_(std::move(source)), full_path_(fullPathOf(source_))
{
    if (full_path_.empty())
        return;
    const size_t last = full_path_.rfind(kSep);
    name_ = full_path_.substr(last + 1);
    parent_ = stripTrailingSeparators(full_path_.substr(0, last));
    if (parent_.empty())
        parent_ = std::string(1, kSep);
}

files::File Path::toFile() const
{
    return files::File(*this);
}

Directory Path::toDirectory() const
{
    return Directory(*this);
}

// static
std::string Path::join(std::initializer_list<std::string_view> parts)
{
    std::string joined;
    bool first = true;
    for (std::string_view part : parts)
    {
        while (!part.empty() && part.back() == kSep)
            part.remove_suffix(1);
        if (!first)
            joined += kSep;
        joined += part;
        first = false;
    }
    return joined;
}

} // namespace native
