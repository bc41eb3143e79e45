#ifndef UPDATER_COMMANDS_UPDATE_PATHS_H
#define UPDATER_COMMANDS_UPDATE_PATHS_H

#include "updater/data/distribution.h"
#include "updater/data/update_description.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The paths an update names (of its files, parts and actions, and its version name as a folder)
// come from the update server or from files on disk: they are data, and no such path may lead a
// command outside the folder it is meant for.

namespace updater::commands {

// The files of the update folder: what the server offered, and the distribution it names.
inline constexpr char kUpdateInfoFile[] = "update.json";
inline constexpr char kUpdateDistFile[] = "update-dist.json";

// |path| with each '\' read as a separator: servers built for Windows write paths that way.
std::string localPath(std::string_view path);

// True for a relative path (after localPath) of non-empty segments, none of them "..", without
// ':' or a zero character. An empty path is safe only when |allow_empty| is set.
bool isSafeRelativePath(std::string_view path, bool allow_empty = false);

// True when |base| joined with the relative |path| lies strictly below |base| (or is |base|
// itself, with |allow_base|) once every link of the existing part of both is resolved.
bool staysBelow(const std::string& base, const std::string& path, bool allow_base = false);

// staysBelow() for many paths below one base: the links of the base are resolved once, when the
// object is made; those below it at every check, since the files there may change between checks.
// A check of a path whose existing part holds no link costs one lstat per step of the path.
// Touches the disk; used on one thread.
class PathsBelow
{
public:
    explicit PathsBelow(std::string base);

    const std::string& base() const { return base_; }
    // The same answer as staysBelow(base(), path, allow_base).
    bool holds(const std::string& path, bool allow_base = false) const;
    // base() joined with |path| when |path| is safe (isSafeRelativePath) and holds(); nothing
    // otherwise.
    std::optional<std::string> join(const std::string& path) const;

private:
    std::string base_;
    // The base with its links resolved; nothing when that failed (then nothing is below it).
    std::optional<std::filesystem::path> root_;
};

// Reads every path of |distribution| (files, parts and the parts' files) and its version name
// with localPath(), in place; the first that is not a safe relative path, or nothing.
std::optional<std::string> normaliseDistributionPaths(data::Distribution* distribution);

// The same for the actions and the update name of |description|.
std::optional<std::string> normaliseDescriptionPaths(data::UpdateDescription* description);

} // namespace updater::commands

#endif // UPDATER_COMMANDS_UPDATE_PATHS_H
