// Local files named in a text/uri-list, the list of copied or dropped files that X11 applications
// exchange: one "file://" URI per line, lines ending with CR LF; and in the file managers' own
// list of copied files.

#ifndef COMMON_FILE_URI_H
#define COMMON_FILE_URI_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The URI of the absolute local |path|: every byte other than letters, digits and "-._~/" is
// escaped as %XX.
std::string fileUriFromPath(const std::filesystem::path& path);

// The local path of one line of a list; nothing for comments, other schemes, files of another
// host (only no host or "localhost" name this computer) and paths holding a zero byte.
std::optional<std::filesystem::path> pathFromFileUri(std::string_view line);

// The list of |paths|, each line ended by CR LF.
std::string uriListFromPaths(const std::vector<std::filesystem::path>& paths);

// The local paths of a list, in order; lines that name none are skipped.
std::vector<std::filesystem::path> pathsFromUriList(std::string_view list);

// The list that GNOME's and Xfce's file managers copy and paste files with
// (x-special/gnome-copied-files): "copy" or "cut", then one URI per line, the lines separated by
// LF with none after the last.

// The file managers' list of |paths|, copied (not cut).
std::string copiedFilesFromPaths(const std::vector<std::filesystem::path>& paths);

// The local paths of a file managers' list, in order, cut ones as copied ones; nothing for a
// list that does not start with "copy" or "cut".
std::vector<std::filesystem::path> pathsFromCopiedFiles(std::string_view list);

} // namespace common

#endif // COMMON_FILE_URI_H
