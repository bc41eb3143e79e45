#ifndef UPDATER_COMMANDS_INSTALL_FILES_H
#define UPDATER_COMMANDS_INSTALL_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// The changes that an install, its rollback and the recovery of either make to the file system,
// each one call. Every call passes the kill point "op" (installKillPoint in install_journal.h)
// before it changes anything, so that a crash test can end the process before any single change
// and check that what it leaves is always recoverable. Without the test hooks they are the plain
// system calls. Paths are full paths; nothing here follows a link at the last step of a path.

namespace updater::commands::install_files {

// Which file a path named when it was looked at: a later look at the same path proves it still
// names that file. An inode number freed is soon given to a new file, so the file's birth time
// (nanoseconds, 0 where the file system keeps none) is part of it.
struct FileId
{
    dev_t device = 0;
    ino_t inode = 0;
    int64_t born_ns = 0;
    bool operator==(const FileId&) const = default;
};
// The file at |path|, its last step not followed; nothing when there is none.
std::optional<FileId> idOf(const std::string& path);

// Passes the kill point for a change made by other means: a line appended to the journal, the
// plan rewritten, a file created.
void beforeChange();

// rename(2): replaces |to|; errno as the call left it.
bool rename(const std::string& from, const std::string& to);
// unlink(2) of anything that is not a folder; true when nothing lies there afterwards.
bool unlink(const std::string& path);
// rmdir(2): only an empty folder goes.
bool removeFolder(const std::string& path);
// mkdir(2) with |mode| (the umask applies); false with errno EEXIST when something is there.
bool makeFolder(const std::string& path, mode_t mode = 0755);
// makeFolder() for every missing folder of |path|, outermost first; true when |path| is a
// folder afterwards.
bool makeFolders(const std::string& path);

// Removes |path| with everything below it, working from open folders without following a link
// (a link met is removed itself; its target stays). With |expected|, the folder is removed only
// if it is still that file. True when nothing lies at |path| afterwards.
bool removeTree(const std::string& path, std::optional<FileId> expected = std::nullopt);

} // namespace updater::commands::install_files

#endif // UPDATER_COMMANDS_INSTALL_FILES_H
