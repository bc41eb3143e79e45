#include "common/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace common {

namespace {

// Links followed in one walk, as the kernel's own limit; more is a loop.
constexpr int kMaxLinks = 40;
// The inode number of the top folder of every proc file system.
constexpr ino_t kProcRootInode = 1;
// How a name is opened while it is only looked at: never followed, never opened for reading.
constexpr int kLookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// Where a folder stands towards a proc file system.
enum class ProcFolder
{
    NONE,      // not on one
    ROOT,      // its top folder, which holds the process entries
    BELOW_ROOT // inside it, under a process entry or a system table
};

ProcFolder procFolder(int folder)
{
    struct statfs file_system;
    if (::fstatfs(folder, &file_system) != 0 || file_system.f_type != PROC_SUPER_MAGIC)
        return ProcFolder::NONE;
    struct stat status;
    if (::fstat(folder, &status) == 0 && status.st_ino == kProcRootInode)
        return ProcFolder::ROOT;
    return ProcFolder::BELOW_ROOT;
}

// True when |entry|, opened from the top folder of a proc file system, is this process's
// entry. Every entry of a thread of this process (the process id, "self", any thread's id,
// listed or not) lists the process id among its threads, and no other process's does.
bool isOwnProcessEntry(int entry)
{
    const std::string own_thread = "task/" + std::to_string(::getpid());
    struct stat status;
    return ::fstatat(entry, own_thread.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The text of the link |name| in |folder| ("" reads the link |folder| itself is open at).
bool readLink(int folder, const char* name, std::string* text)
{
    text->assign(PATH_MAX, '\0');
    const ssize_t size = ::readlinkat(folder, name, text->data(), text->size());
    if (size < 0)
        return false;
    if (static_cast<size_t>(size) >= text->size())
    {
        errno = ENAMETOOLONG;
        return false;
    }
    text->resize(static_cast<size_t>(size));
    return true;
}

base::win::ScopedHandle openRoot()
{
    return base::win::ScopedHandle(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

PathWalk::Result PathWalk::toLastName(std::string_view path)
{
    if (!start(path))
        return Result::FAILED;
    const Result result = walkToLast();
    if (result != Result::OK)
        return result;
    return checkLastName();
}

PathWalk::Result PathWalk::open(int flags, mode_t mode, base::win::ScopedHandle* file)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (must_be_folder_)
        flags |= O_DIRECTORY;

    for (;;)
    {
        base::win::ScopedHandle opened(::openat(folder_, name_.c_str(), flags, mode));
        if (!opened.isValid())
        {
            // A link at the name fails as a loop, or as "not a folder" when a folder is asked
            // for; whether it was a link is read from the name, not guessed from the error.
            const int error = errno;
            if ((error != ELOOP && error != ENOTDIR) || (flags & O_EXCL))
                return Result::FAILED;
            const Result followed = followLastName();
            if (followed == Result::FAILED && errno == EINVAL)
                errno = error;
            if (followed != Result::OK)
                return followed;
            continue;
        }

        struct stat status;
        if (::fstat(opened, &status) != 0)
            return Result::FAILED;
        if (S_ISLNK(status.st_mode))
        {
            // O_PATH opens a link itself.
            const Result followed = followLastName();
            if (followed != Result::OK)
                return followed;
            continue;
        }
        if (S_ISDIR(status.st_mode) && procFolder(folder_) == ProcFolder::ROOT &&
            isOwnProcessEntry(opened))
        {
            return Result::REFUSED;
        }
        *file = std::move(opened);
        return Result::OK;
    }
}

PathWalk::Result PathWalk::openIn(int folder, std::string_view name, int flags,
                                  base::win::ScopedHandle* file)
{
    folder_.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!folder_.isValid())
        return Result::FAILED;
    name_ = name;
    pending_.clear();
    links_ = 0;
    must_be_folder_ = false;
    return open(flags, 0, file);
}

bool PathWalk::start(std::string_view path)
{
    pending_.clear();
    links_ = 0;
    name_.clear();
    if (path.empty())
    {
        errno = ENOENT;
        return false;
    }
    folder_.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    must_be_folder_ = path.ends_with('/');
    return folder_.isValid() && push(path);
}

bool PathWalk::push(std::string_view text)
{
    if (text.empty())
    {
        errno = ENOENT;
        return false;
    }
    if (text.starts_with('/'))
    {
        folder_ = openRoot();
        if (!folder_.isValid())
            return false;
    }
    size_t end = text.size();
    while (end > 0)
    {
        const size_t separator = text.rfind('/', end - 1);
        const size_t begin = separator == std::string_view::npos ? 0 : separator + 1;
        if (end > begin)
            pending_.emplace_back(text.substr(begin, end - begin));
        if (separator == std::string_view::npos)
            break;
        end = separator;
    }
    return true;
}

PathWalk::Result PathWalk::walkToLast()
{
    for (;;)
    {
        if (pending_.empty())
        {
            name_ = '.'; // a character: GCC 12 warns falsely (-Wrestrict) of the literal here
            return Result::OK;
        }
        std::string name = std::move(pending_.back());
        pending_.pop_back();
        if (name == ".")
            continue;
        if (name == "..")
        {
            // ".." is never a link; where it leads is checked as the next name is entered.
            folder_.reset(::openat(folder_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!folder_.isValid())
                return Result::FAILED;
            continue;
        }
        if (pending_.empty())
        {
            name_ = std::move(name);
            return Result::OK;
        }
        const Result result = enter(name);
        if (result != Result::OK)
            return result;
    }
}

PathWalk::Result PathWalk::enter(const std::string& name)
{
    const ProcFolder kind = procFolder(folder_);
    base::win::ScopedHandle child(::openat(folder_, name.c_str(), kLookFlags));
    struct stat status;
    if (!child.isValid() || ::fstat(child, &status) != 0)
        return Result::FAILED;

    if (S_ISLNK(status.st_mode))
    {
        if (kind == ProcFolder::BELOW_ROOT || ++links_ > kMaxLinks)
            return Result::REFUSED;
        std::string text;
        if (!readLink(child, "", &text) || !push(text))
            return Result::FAILED;
        return Result::OK;
    }
    if (!S_ISDIR(status.st_mode))
    {
        errno = ENOTDIR;
        return Result::FAILED;
    }
    if (kind == ProcFolder::ROOT && isOwnProcessEntry(child))
        return Result::REFUSED;
    folder_ = std::move(child);
    return Result::OK;
}

PathWalk::Result PathWalk::followLastName()
{
    // Whether the name is a link decides only between failing and refusing; what is followed
    // is the text read below, whatever the name holds by then.
    struct stat status;
    if (::fstatat(folder_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return Result::FAILED;
    if (!S_ISLNK(status.st_mode))
    {
        errno = EINVAL;
        return Result::FAILED;
    }
    if (procFolder(folder_) == ProcFolder::BELOW_ROOT || ++links_ > kMaxLinks)
        return Result::REFUSED;
    std::string text;
    if (!readLink(folder_, name_.c_str(), &text))
        return Result::FAILED;
    // A link whose text ends with a separator must lead to a folder, as the path would.
    must_be_folder_ = must_be_folder_ || text.ends_with('/');
    if (!push(text))
        return Result::FAILED;
    return walkToLast();
}

PathWalk::Result PathWalk::checkLastName()
{
    if (name_ == ".")
        return Result::OK;
    struct stat status;
    if (::fstatat(folder_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return Result::OK; // Nothing there yet: what is done with the name will say.

    if (S_ISLNK(status.st_mode))
    {
        if (must_be_folder_)
        {
            errno = ENOTDIR;
            return Result::FAILED;
        }
        // Only a refusal matters here: a dangling link is a name like any other.
        PathWalk target;
        base::win::ScopedHandle unused;
        return target.openIn(folder_, name_, O_PATH, &unused) == Result::REFUSED ? Result::REFUSED
                                                                                 : Result::OK;
    }
    if (!S_ISDIR(status.st_mode))
    {
        if (must_be_folder_)
        {
            errno = ENOTDIR;
            return Result::FAILED;
        }
        return Result::OK;
    }
    if (procFolder(folder_) == ProcFolder::ROOT)
    {
        base::win::ScopedHandle entry(::openat(folder_, name_.c_str(), kLookFlags | O_DIRECTORY));
        if (entry.isValid() && isOwnProcessEntry(entry))
            return Result::REFUSED;
    }
    return Result::OK;
}

bool unlinkIfSame(int folder, const std::string& name, const struct stat& identity)
{
    struct stat status;
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        status.st_dev != identity.st_dev || status.st_ino != identity.st_ino)
    {
        return false;
    }
    return ::unlinkat(folder, name.c_str(), 0) == 0;
}

} // namespace common
