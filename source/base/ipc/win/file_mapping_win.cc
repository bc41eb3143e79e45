#include "base/ipc/win/file_mapping_win.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

#include "base/strings/unicode.h"

namespace base::win {

namespace {

constexpr std::wstring_view kGlobalPrefix = L"Global\\";
constexpr std::wstring_view kLocalPrefix = L"Local\\";
constexpr std::string_view kRemotingPrefix = "orvinta_remoting_";

// POSIX shared-memory names are limited to one path component of NAME_MAX bytes.
constexpr size_t kMaxObjectName = 255;

// Where glibc's shm_open keeps the objects.
constexpr char kObjectFolder[] = "/dev/shm";

// The names of the blocks this process made and has not removed, for an exit that cannot wait
// for their owners (deleteOwnFileMappings). Never destroyed: that exit may come while other
// threads still run.
std::mutex g_own_names_lock;
std::set<std::string>& ownNames()
{
    static std::set<std::string>* const instance = new std::set<std::string>();
    return *instance;
}

// Whether |text| is a whole decimal id, as blocks are numbered (negative ids included).
bool isId(std::string_view text)
{
    if (text.starts_with('-'))
        text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether |file| is the object of a block of this user's: "orvinta_remoting_<id>" or
// "orvinta_remoting_u<euid>_<id>".
bool isOwnBlockName(std::string_view file, std::string_view local_prefix)
{
    if (!file.starts_with(kRemotingPrefix))
        return false;
    std::string_view rest = file.substr(kRemotingPrefix.size());
    if (rest.starts_with(local_prefix))
        rest.remove_prefix(local_prefix.size());
    return isId(rest);
}

// Gives the new object |fd| its size with every page allocated. Answers 0 or the error.
int reserve(int fd, size_t size)
{
    if (size == 0)
        return 0;
    if (size > static_cast<size_t>(std::numeric_limits<off_t>::max()))
        return EFBIG;
    int error;
    // A large reservation is cut short by any signal; what was allocated stays and is kept.
    do
        error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    while (error == EINTR);
    return error;
}

} // namespace

std::optional<std::string> fileMappingObjectName(const std::wstring& mapping_name)
{
    std::wstring_view name(mapping_name);
    bool local;
    if (name.starts_with(kGlobalPrefix))
    {
        local = false;
        name.remove_prefix(kGlobalPrefix.size());
    }
    else if (name.starts_with(kLocalPrefix))
    {
        local = true;
        name.remove_prefix(kLocalPrefix.size());
    }
    else
    {
        return std::nullopt;
    }

    std::string base = utf8FromWide(name);
    if (base.empty() || base.find('/') != std::string::npos ||
        base.find('\0') != std::string::npos || base == "." || base == "..")
        return std::nullopt;

    if (local)
    {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of "u" + std::to_string(...)
        // in an optimized build.
        std::string user = "u";
        user += std::to_string(::geteuid());
        user += '_';
        if (base.starts_with(kRemotingPrefix))
            base.insert(kRemotingPrefix.size(), user);
        else
            base.insert(0, user);
    }

    std::string object_name = "/" + base;
    if (object_name.size() > kMaxObjectName)
        return std::nullopt;
    return object_name;
}

CreateMappingResult createFileMapping(const std::string& object_name, size_t size, int* fd)
{
    // The object is made whole without a name and named last, already locked: a name in the
    // folder always leads to a finished block whose lock is taken for as long as its creator
    // lives, so a name whose lock is free was left by an ended creator (see removeStaleObjects).
    // The kernel frees an object that never got its name.
    const int result = ::open(kObjectFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (result < 0)
        return CreateMappingResult::FAILED;
    const auto fail = [result](int error, CreateMappingResult what) {
        ::close(result);
        errno = error;
        return what;
    };

    // Nobody else can reach an unnamed object, so its lock is free.
    if (::flock(result, LOCK_EX | LOCK_NB) != 0)
        return fail(errno, CreateMappingResult::FAILED);

    // The umask may only have narrowed the mode; make it exactly owner-only.
    if (::fchmod(result, 0600) != 0)
        return fail(errno, CreateMappingResult::SECURITY_FAILED);

    // The pages are reserved now rather than on first touch: a mere ftruncate leaves a sparse
    // object, and a write to a page that /dev/shm has no room for raises SIGBUS in the writer.
    // The new object reads as zeros up to its size.
    const int reserve_error = reserve(result, size);
    if (reserve_error != 0)
        return fail(reserve_error, CreateMappingResult::FAILED);

    // Naming fails on a name that exists, as an exclusive open would. A descriptor is linked
    // directly with CAP_DAC_READ_SEARCH (root); other users link it through /proc.
    const std::string path = kObjectFolder + object_name;
    int linked = ::linkat(result, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
    if (linked != 0 && errno != EEXIST)
    {
        const std::string own_link = "/proc/self/fd/" + std::to_string(result);
        linked = ::linkat(AT_FDCWD, own_link.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0)
    {
        const int error = errno;
        return fail(error, error == EEXIST ? CreateMappingResult::ALREADY_EXISTS
                                           : CreateMappingResult::FAILED);
    }

    {
        std::lock_guard lock(g_own_names_lock);
        ownNames().insert(object_name);
    }
    *fd = result;
    return CreateMappingResult::CREATED;
}

int openExistingObject(const std::string& object_name)
{
    // The name may lead anywhere its owner likes. O_NONBLOCK: opening a FIFO for reading waits
    // for a writer, and opening a file under another's lease waits for the lease to break; both
    // would stall the opener's thread for as long as the owner likes. O_NOFOLLOW: a link out of
    // the shared-memory folder is not followed.
    return ::shm_open(object_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
}

int openFileMapping(const std::string& object_name, std::optional<uid_t> owner, size_t* size,
                    size_t max_size)
{
    int fd = openExistingObject(object_name);
    if (fd < 0)
        return -1;

    struct stat info;
    if (::fstat(fd, &info) != 0)
    {
        int saved_errno = errno;
        ::close(fd);
        errno = saved_errno;
        return -1;
    }

    // An object of anyone else could be a trap laid under a name we are about to use: its owner
    // can resize it under our view at will.
    const bool trusted = owner ? info.st_uid == *owner
                               : (info.st_uid == 0 || info.st_uid == ::geteuid());
    if (!trusted)
    {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    // Only a regular object is memory: anything else is refused before it is mapped.
    if (!S_ISREG(info.st_mode))
    {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    if (info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > max_size)
    {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }

    *size = static_cast<size_t>(info.st_size);
    return fd;
}

void deleteFileMapping(const std::string& object_name)
{
    ::shm_unlink(object_name.c_str());
    std::lock_guard lock(g_own_names_lock);
    ownNames().erase(object_name);
}

int deleteOwnFileMappings()
{
    std::lock_guard lock(g_own_names_lock);
    int removed = 0;
    for (const std::string& name : ownNames())
        removed += ::shm_unlink(name.c_str()) == 0 ? 1 : 0;
    ownNames().clear();
    return removed;
}

int removeStaleObjects()
{
    DIR* folder = ::opendir(kObjectFolder);
    if (!folder)
        return 0;
    const uid_t own_uid = ::geteuid();
    // Appended piece by piece, as above.
    std::string local_prefix = "u";
    local_prefix += std::to_string(own_uid);
    local_prefix += '_';
    int removed = 0;
    while (const dirent* entry = ::readdir(folder))
    {
        if (!isOwnBlockName(entry->d_name, local_prefix))
            continue;
        const int fd = ::openat(::dirfd(folder), entry->d_name,
                                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0)
            continue;
        struct stat info = {};
        // The object's own user only. A block is named with its creator's lock already taken
        // (createFileMapping), so a free lock means the creator and its copies are gone.
        const bool stale = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                           info.st_uid == own_uid && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        struct stat named = {};
        // While the object exists nobody can make another under its name, and only the holder of
        // its lock removes it: the name still leads to the object checked above.
        if (stale && ::fstatat(::dirfd(folder), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == info.st_dev && named.st_ino == info.st_ino &&
            ::unlinkat(::dirfd(folder), entry->d_name, 0) == 0)
        {
            ++removed;
        }
        ::close(fd);
    }
    ::closedir(folder);
    return removed;
}

void* mapViewOfFile(int fd, size_t size, bool writable)
{
    if (size == 0)
    {
        errno = EINVAL;
        return nullptr;
    }
    int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* data = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    return data == MAP_FAILED ? nullptr : data;
}

void unmapViewOfFile(void* data, size_t size)
{
    if (data)
        ::munmap(data, size);
}

} // namespace base::win
