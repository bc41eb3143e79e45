#ifndef BASE_LOG_FOLDER_H
#define BASE_LOG_FOLDER_H

#include <filesystem>
#include <vector>

// The folder that the logs (logging.h) and the crash dumps (crash_dump.h) are written to, and
// the private folders and files made in it.

namespace base {

// The default log and dump folder, the first of logFolderCandidates() that is (or is made, mode
// 0700) a directory of the current user's; false when none can be made.
bool defaultLogFolder(std::filesystem::path* folder);

// Where the logs and dumps may go, in order: "$TMPDIR/Orvinta" and "$TMPDIR/Orvinta-<uid>" when
// TMPDIR is set; then, for root, "$ORVINTA_ROOT/var/log/orvinta" (/var/log/orvinta) and nothing
// else; for any other user "$XDG_RUNTIME_DIR/Orvinta" and "$HOME/.Orvinta" when those folders are
// the user's and unshared, and, when TMPDIR is not set, "/tmp/Orvinta" and "/tmp/Orvinta-<uid>".
std::vector<std::filesystem::path> logFolderCandidates();

// Makes |path| (not its parents) a folder of the current user with mode 0700, or accepts it as
// one after clearing its wider mode bits; false for anything else: a file, a link, another user's
// folder. The rule of the log folder, for the sub-folders that programs keep in it.
bool ensurePrivateFolder(const std::filesystem::path& path);

// Creates the new file |path| for writing with mode 0600, close-on-exec; never opens a file that
// exists already or follows a link. The descriptor, or -1 with errno set.
int openPrivateFile(const std::filesystem::path& path);

} // namespace base

#endif // BASE_LOG_FOLDER_H
