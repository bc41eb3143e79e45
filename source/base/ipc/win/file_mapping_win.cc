#include "base/ipc/win/file_mapping_win.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings/unicode.h"

namespace base::win {

namespace {

constexpr std::wstring_view kGlobalPrefix = L"Global\\";
constexpr std::wstring_view kLocalPrefix = L"Local\\";
constexpr std::string_view kRemotingPrefix = "orvinta_remoting_";

// POSIX shared-memory names are limited to one path component of NAME_MAX bytes.
constexpr size_t kMaxObjectName = 255;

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
        std::string user = "u" + std::to_string(::geteuid()) + "_";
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
    int result = ::shm_open(object_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (result < 0)
        return errno == EEXIST ? CreateMappingResult::ALREADY_EXISTS : CreateMappingResult::FAILED;

    // The umask may only have narrowed the mode; make it exactly owner-only.
    if (::fchmod(result, 0600) != 0)
    {
        int saved_errno = errno;
        ::close(result);
        ::shm_unlink(object_name.c_str());
        errno = saved_errno;
        return CreateMappingResult::SECURITY_FAILED;
    }

    // A new object reads as zeros up to its size.
    if (::ftruncate(result, static_cast<off_t>(size)) != 0)
    {
        int saved_errno = errno;
        ::close(result);
        ::shm_unlink(object_name.c_str());
        errno = saved_errno;
        return CreateMappingResult::FAILED;
    }

    *fd = result;
    return CreateMappingResult::CREATED;
}

int openFileMapping(const std::string& object_name, std::optional<uid_t> owner, size_t* size)
{
    int fd = ::shm_open(object_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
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
    if (info.st_size <= 0)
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
