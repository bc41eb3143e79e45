#ifndef UPDATER_COMMANDS_UPDATE_PATHS_H
#define UPDATER_COMMANDS_UPDATE_PATHS_H

#include "updater/data/distribution.h"
#include "updater/data/update_description.h"

#include <optional>
#include <string>
#include <string_view>

// The paths an update names (of its files, parts and actions, and its version name as a folder)
// come from the update server or from files on disk: they are data, and no such path may lead a
// command outside the folder it is meant for.

namespace updater::commands {

// |path| with each '\' read as a separator: servers built for Windows write paths that way.
std::string localPath(std::string_view path);

// True for a relative path (after localPath) of non-empty segments, none of them "..", without
// ':' or a zero character. An empty path is safe only when |allow_empty| is set.
bool isSafeRelativePath(std::string_view path, bool allow_empty = false);

// True when |base| joined with the relative |path| lies strictly below |base| (or is |base|
// itself, with |allow_base|) once every link of the existing part of both is resolved.
bool staysBelow(const std::string& base, const std::string& path, bool allow_base = false);

// Reads every path of |distribution| (files, parts and the parts' files) and its version name
// with localPath(), in place; the first that is not a safe relative path, or nothing.
std::optional<std::string> normaliseDistributionPaths(data::Distribution* distribution);

// The same for the actions and the update name of |description|.
std::optional<std::string> normaliseDescriptionPaths(data::UpdateDescription* description);

} // namespace updater::commands

#endif // UPDATER_COMMANDS_UPDATE_PATHS_H
