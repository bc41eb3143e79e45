/*
 * Decides whether a path named by an update stays inside its folder, by its text and by what is on
 * disk. The normalise functions rewrite the paths of a whole description in place and check their
 * text only. PathsBelow adds the disk check: it resolves its base once, then resolves each path
 * and compares the two element by element. A cheap walk with lstat answers the plain cases and
 * full resolution the rest. join() applies both checks before it hands out a path to use.
 */
#include "updater/commands/update_paths.h"

#include "native/path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace updater::commands {

namespace {

// The absolute form of |path| with the links of its existing part resolved; nothing on error.
std::optional<std::filesystem::path> resolved(const std::string& path)
{
    std::error_code error;
    std::filesystem::path result = std::filesystem::weakly_canonical(path, error);
    if (error)
        return std::nullopt;
    return result;
}

// |root| (resolved) joined with the relative |path| and resolved as resolved() would, when that
// needs no link followed: each step of |path| is looked at with lstat until one does not exist,
// and the rest is taken as written. Nothing when a step is a link, when |path| has empty, "." or
// ".." steps, or when a step cannot be looked at: resolved() then answers.
std::optional<std::filesystem::path> resolvedBelow(const std::filesystem::path& root,
                                                   std::string_view path)
{
    // A zero character would end the name early for lstat(), which would then look at a different
    // path than the one given.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string target = root.string();
    bool exists = true;
    size_t start = 0;
    for (;;)
    {
        const size_t end = path.find('/', start);
        const std::string_view step = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (step.empty() || step == "." || step == "..")
            return std::nullopt;
        // A root such as "/" already ends in a separator and must not get a second one.
        if (target.empty() || target.back() != '/')
            target += '/';
        target += step;
        if (exists)
        {
            struct stat status;
            if (lstat(target.c_str(), &status) == 0)
            {
                if (S_ISLNK(status.st_mode))
                    return std::nullopt;
            }
            else if (errno == ENOENT)
            {
                // Nothing can exist below a missing step, so the remaining steps are appended
                // without a look at the disk. For "missing/below/it" only "missing" costs an
                // lstat.
                exists = false;
            }
            else
            {
                // This covers a step below a plain file, for example, where lstat() reports
                // ENOTDIR.
                return std::nullopt;
            }
        }
        if (end == std::string_view::npos)
            return std::filesystem::path(target);
        start = end + 1;
    }
}

// Returns the path as it was before the rewrite, so that the caller can report what was really
// received. The rewritten form stays in |path| even when it is refused.
std::optional<std::string> normalise(std::string* path, bool allow_empty)
{
    const std::string original = *path;
    *path = localPath(*path);
    if (!isSafeRelativePath(*path, allow_empty))
        return original;
    return std::nullopt;
}

std::optional<std::string> normaliseFiles(std::vector<data::File>* files)
{
    for (data::File& file : *files)
    {
        if (std::optional<std::string> bad = normalise(&file.path, false))
            return bad;
    }
    return std::nullopt;
}

std::optional<std::string> normaliseActions(std::vector<data::UpdateAction>* actions)
{
    for (data::UpdateAction& action : *actions)
    {
        if (std::optional<std::string> bad = normalise(&action.path, false))
            return bad;
    }
    return std::nullopt;
}

} // namespace

std::string localPath(std::string_view path)
{
    std::string result(path);
    std::replace(result.begin(), result.end(), '\\', native::Path::kSeparator);
    return result;
}

bool isSafeRelativePath(std::string_view path, bool allow_empty)
{
    if (path.empty())
        return allow_empty;
    // A backslash is refused rather than converted, so localPath() has to run first: "a\b" fails
    // here, "a/b" passes.
    if (path.find(':') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
        path.find('\\') != std::string_view::npos)
        return false;
    size_t start = 0;
    for (;;)
    {
        const size_t end = path.find('/', start);
        const std::string_view segment =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty first segment is an absolute path; an empty later one a doubled or trailing
        // separator.
        if (segment.empty() || segment == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool staysBelow(const std::string& base, const std::string& path, bool allow_base)
{
    // Resolves the base at every call; for many paths below one base, keep a PathsBelow instead.
    return PathsBelow(base).holds(path, allow_base);
}

PathsBelow::PathsBelow(std::string base)
    : base_(std::move(base)), root_(resolved(native::Path(base_).fullPath()))
{}

bool PathsBelow::holds(const std::string& path, bool allow_base) const
{
    // An empty root has no elements to compare, so the loop below would accept every target; it is
    // refused here.
    if (!root_ || root_->empty())
        return false;
    std::optional<std::filesystem::path> target = resolvedBelow(*root_, path);
    if (!target)
        target = resolved(native::Path(native::Path::join(base_, path)).fullPath());
    if (!target)
        return false;
    // Comparing whole elements keeps siblings with a common prefix apart: for the root "/srv/app",
    // the target "/srv/app2/x" differs at "app" against "app2", though as text it starts the same.
    auto root_part = root_->begin();
    auto target_part = target->begin();
    for (; root_part != root_->end(); ++root_part, ++target_part)
    {
        // A trailing separator of the base leaves an empty last element.
        if (root_part->empty())
            continue;
        if (target_part == target->end() || *root_part != *target_part)
            return false;
    }
    // Every element of the root has matched by now, so the target is either the base itself or
    // something below it. A trailing separator on the target leaves an empty element, which does
    // not count as below.
    const bool below = target_part != target->end() && !target_part->empty();
    return below || allow_base;
}

std::optional<std::string> PathsBelow::join(const std::string& path) const
{
    // The text is checked first, so "sub/../sub/file" is refused even though holds() alone would
    // accept it. The result is built on the base as given, not on its resolved form.
    if (!isSafeRelativePath(path) || !holds(path))
        return std::nullopt;
    return native::Path::join(base_, path);
}

// Stops at the first bad path, with the entries before it already rewritten, so a refused
// distribution is left half converted. The version name may be empty; the paths of files and parts
// may not.
std::optional<std::string> normaliseDistributionPaths(data::Distribution* distribution)
{
    if (std::optional<std::string> bad = normalise(&distribution->version_name, true))
        return bad;
    if (std::optional<std::string> bad = normaliseFiles(&distribution->files))
        return bad;
    for (data::PartsData& part : distribution->parts)
    {
        if (std::optional<std::string> bad = normalise(&part.path, false))
            return bad;
        if (std::optional<std::string> bad = normaliseFiles(&part.files))
            return bad;
    }
    return std::nullopt;
}

std::optional<std::string> normaliseDescriptionPaths(data::UpdateDescription* description)
{
    if (std::optional<std::string> bad = normalise(&description->update_name, true))
        return bad;
    // The lists are visited through pointers so that the rewriting reaches the description itself
    // and not copies of the lists.
    for (std::vector<data::UpdateAction>* actions :
         {&description->create, &description->update, &description->remove})
    {
        if (std::optional<std::string> bad = normaliseActions(actions))
            return bad;
    }
    return std::nullopt;
}

} // namespace updater::commands
