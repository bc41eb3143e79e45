// Resolves a path one name at a time on open descriptors, so that what was checked is what is
// then used: the file worker's only way to the files a peer names.

#ifndef COMMON_PATH_WALK_H
#define COMMON_PATH_WALK_H

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/win/scoped_handle.h"

namespace common {

// Every name is opened in the folder descriptor the walk holds, without following it (O_PATH,
// O_NOFOLLOW); a link is read from the descriptor that holds it and its text walked in turn.
// Each folder and each opened object is checked on its descriptor, and the next step starts
// from that descriptor, so a link swapped under the walk changes nothing that was checked.
//
// The walk refuses what would reach this process's own entry in a proc file system (the kernel
// lets any thread in there whatever its file-system identity, so a worker acting for a user
// inside a privileged service would hand that user the service's descriptors, memory and
// environment): a folder opened from the top folder of a proc file system that is this
// process's entry ("self", "thread-self", the process id or any of its threads' ids), any link
// below that top folder (a process's root, working folder, program or descriptors lead where
// that process sees them, not where their text says), and more than 40 links in one walk.
//
// Used on one thread. Errors other than a refusal leave errno set.
class PathWalk
{
public:
    enum class Result
    {
        OK,
        REFUSED,
        FAILED // errno says why
    };

    PathWalk() = default;

    // Resolves every name of |path| but the last, from the root folder for an absolute path,
    // else from the working folder. The last name is then checked without being followed for
    // use: a link there must not lead where a walk is refused, a folder named by the top
    // folder of a proc file system must not be this process's entry, and a path that ends with
    // a separator must name a real folder or nothing. A path that ends with "." or ".." (or is
    // "/") names the folder itself, as ".".
    Result toLastName(std::string_view path);

    // After toLastName: opens the last name with |flags| (O_NOFOLLOW and O_CLOEXEC added;
    // |mode| for O_CREAT). A link at the name is followed, each step checked, unless |flags|
    // hold O_EXCL; folder() and name() then say where the file was found.
    Result open(int flags, mode_t mode, base::win::ScopedHandle* file);

    // Opens |name| in the open folder |folder| (borrowed) as open() does.
    Result openIn(int folder, std::string_view name, int flags, base::win::ScopedHandle* file);

    // The folder that holds name(), a path descriptor for the *at() calls.
    int folder() const { return folder_; }
    base::win::ScopedHandle takeFolder() { return std::move(folder_); }
    const std::string& name() const { return name_; }

private:
    bool start(std::string_view path);
    bool push(std::string_view text);
    // Walks the pending names until one is left, in name_.
    Result walkToLast();
    // Opens the folder |name| of folder_ and moves into it, or reads the link |name|.
    Result enter(const std::string& name);
    // The last name is a link: its text takes its place.
    Result followLastName();
    Result checkLastName();

    base::win::ScopedHandle folder_;
    std::string name_;
    // Names still to walk, the next one last.
    std::vector<std::string> pending_;
    int links_ = 0;
    bool must_be_folder_ = false;

    PathWalk(const PathWalk&) = delete;
    PathWalk& operator=(const PathWalk&) = delete;
};

// Removes |name| from |folder| only while it is still the file |identity| describes (device and
// inode), so a name another process reused meanwhile is left alone. True when removed.
bool unlinkIfSame(int folder, const std::string& name, const struct stat& identity);

} // namespace common

#endif // COMMON_PATH_WALK_H
