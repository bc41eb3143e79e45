#include "base/win/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/unicode.h"

namespace base::win {

namespace {

constexpr char kStorePath[] = "/var/lib/orvinta/registry";
// Writers lock a file in a folder of the store's writer alone (mode 0700), so no other user can
// open the lock, let alone hold it.
constexpr char kLockDirectoryName[] = ".lock.d";
constexpr char kLockFileName[] = "lock";
// A writer waits at most this long for another writer.
constexpr std::chrono::milliseconds kLockTimeout{5000};
constexpr char kValuesFileName[] = ".values";
constexpr char kHeader[] = "orvinta-registry 1";

// A values file larger than this is not one we wrote.
constexpr off_t kMaxValuesFileSize = 64 * 1024 * 1024;

int32_t errorFromErrno(int error)
{
    switch (error)
    {
        case ENOENT:
        case ENOTDIR:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kRegistryErrorAccessDenied;
        case ENOMEM:
            return kErrorOutOfMemory;
        default:
            return kErrorCantWrite;
    }
}

// Key names become file names: folded to lower case (names are compared without regard to
// case), every byte outside [a-z0-9_-] and a leading dot escaped as %XX, so no name can leave its
// directory.
std::string encodeComponent(std::wstring_view component)
{
    std::wstring folded(component);
    for (wchar_t& ch : folded)
        ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));

    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char byte : utf8FromWide(folded))
    {
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_' ||
                     byte == '-' || (byte == '.' && !out.empty());
        if (plain)
        {
            out.push_back(static_cast<char>(byte));
        }
        else
        {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

std::string toHex(const std::vector<uint8_t>& bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes)
    {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
    return out;
}

bool fromHex(std::string_view text, std::vector<uint8_t>* bytes)
{
    if (text.size() % 2 != 0)
        return false;
    auto digit = [](char ch) -> int {
        if (ch >= '0' && ch <= '9')
            return ch - '0';
        if (ch >= 'a' && ch <= 'f')
            return ch - 'a' + 10;
        return -1;
    };
    bytes->clear();
    bytes->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2)
    {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes->push_back(static_cast<uint8_t>((high << 4) | low));
    }
    return true;
}

// Values keyed by their folded name; each keeps the name as it was written.
struct StoredValue
{
    std::string name;
    RegistryValue value;
};
using ValueMap = std::map<std::string, StoredValue>;

std::string foldName(std::wstring_view name)
{
    std::wstring folded(name);
    for (wchar_t& ch : folded)
        ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
    return utf8FromWide(folded);
}

// Format: a header line, then one line per value: "<hex name> <type> <hex data>", where an empty
// name (the key's default value) is written as "=".
int32_t parseValues(const std::string& text, ValueMap* values)
{
    size_t line_end = text.find('\n');
    if (line_end == std::string::npos || text.compare(0, line_end, kHeader) != 0)
        return kErrorBadDb;

    size_t pos = line_end + 1;
    while (pos < text.size())
    {
        line_end = text.find('\n', pos);
        if (line_end == std::string::npos)
            return kErrorBadDb;
        std::string_view line(text.data() + pos, line_end - pos);
        pos = line_end + 1;

        size_t first = line.find(' ');
        size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos)
            return kErrorBadDb;

        std::vector<uint8_t> name_bytes;
        std::string_view name_field = line.substr(0, first);
        if (name_field != "=" && !fromHex(name_field, &name_bytes))
            return kErrorBadDb;

        std::string_view type_field = line.substr(first + 1, second - first - 1);
        if (type_field.empty() || type_field.size() > 10)
            return kErrorBadDb;
        uint64_t type = 0;
        for (char ch : type_field)
        {
            if (ch < '0' || ch > '9')
                return kErrorBadDb;
            type = type * 10 + static_cast<uint64_t>(ch - '0');
        }
        if (type > UINT32_MAX)
            return kErrorBadDb;

        StoredValue stored;
        stored.name.assign(name_bytes.begin(), name_bytes.end());
        stored.value.type = static_cast<uint32_t>(type);
        if (!fromHex(line.substr(second + 1), &stored.value.data))
            return kErrorBadDb;

        std::string key = foldName(wideFromUtf8(stored.name));
        (*values)[key] = std::move(stored);
    }
    return kErrorSuccess;
}

std::string serializeValues(const ValueMap& values)
{
    std::string text = kHeader;
    text.push_back('\n');
    for (const auto& [key, stored] : values)
    {
        text += stored.name.empty()
                    ? std::string("=")
                    : toHex(std::vector<uint8_t>(stored.name.begin(), stored.name.end()));
        text += ' ';
        text += std::to_string(stored.value.type);
        text += ' ';
        text += toHex(stored.value.data);
        text += '\n';
    }
    return text;
}

// Reads the values file of a key; a key without one has no values.
int32_t loadValues(const std::string& key_directory, ValueMap* values)
{
    std::string path = key_directory + '/' + kValuesFileName;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        if (errno == ENOENT)
        {
            struct stat info;
            return ::stat(key_directory.c_str(), &info) == 0 ? kErrorSuccess
                                                             : errorFromErrno(errno);
        }
        return errorFromErrno(errno);
    }

    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxValuesFileSize)
    {
        ::close(fd);
        return kErrorBadDb;
    }

    std::string text;
    if (!readDescriptor(fd, &text))
    {
        ::close(fd);
        return kErrorCantRead;
    }
    ::close(fd);
    return parseValues(text, values);
}

bool makeDirectory(const std::string& path, mode_t mode);
bool makeDirectories(const std::string& path, mode_t mode);

// Takes an exclusive flock on |fd| within |timeout|. The wait itself blocks in the kernel, on a
// thread of its own, so waiting writers take turns as the kernel hands the lock on (polling would
// let a busy writer take it again and again). Answers kErrorSuccess with the lock held; otherwise
// |fd| is closed, at once or by the waiting thread once the lock comes.
int32_t lockWithin(int fd, std::chrono::milliseconds timeout)
{
    int result;
    while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR)
        ;
    if (result == 0)
        return kErrorSuccess;
    if (errno != EWOULDBLOCK)
    {
        PLOG(ERROR) << "Cannot lock the registry";
        ::close(fd);
        return kErrorCantWrite;
    }

    struct Wait
    {
        std::mutex lock;
        std::condition_variable done;
        bool locked = false;
        bool failed = false;
        bool abandoned = false;
    };
    auto wait = std::make_shared<Wait>();
    std::thread([wait, fd]() {
        int result;
        while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR)
            ;
        std::scoped_lock hold(wait->lock);
        if (wait->abandoned)
        {
            ::close(fd);
            return;
        }
        wait->locked = result == 0;
        wait->failed = result != 0;
        wait->done.notify_all();
    }).detach();

    std::unique_lock hold(wait->lock);
    if (wait->done.wait_for(hold, timeout, [&]() { return wait->locked || wait->failed; }))
    {
        if (wait->locked)
            return kErrorSuccess;
        PLOG(ERROR) << "Cannot lock the registry";
        ::close(fd);
        return kErrorCantWrite;
    }
    wait->abandoned = true;
    LOG(ERROR) << "The registry is locked by another writer for more than " << timeout.count()
               << " ms; the change is not made";
    return kErrorCantWrite;
}

// Holds the store's writer lock for its lifetime. The lock file lives in a folder that only its
// owner may enter, and is used only when folder and file are ours, real (not links) and closed to
// others; a writer that cannot get the lock within kLockTimeout gives up with a log line.
class StoreLock
{
public:
    explicit StoreLock(const std::string& root)
    {
        const std::string directory = root + '/' + kLockDirectoryName;
        if (!makeDirectories(root, 0755) || !makeDirectory(directory, 0700))
        {
            result_ = errorFromErrno(errno);
            PLOG(ERROR) << "Cannot make the registry lock folder " << directory;
            return;
        }
        if (!isPrivate(directory, S_IFDIR))
        {
            result_ = kRegistryErrorAccessDenied;
            return;
        }

        const std::string path = directory + '/' + kLockFileName;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0)
        {
            result_ = errorFromErrno(errno);
            PLOG(ERROR) << "Cannot open the registry lock " << path;
            return;
        }
        struct stat info;
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 077) != 0)
        {
            LOG(ERROR) << "Registry lock " << path << " is not a private file of this user";
            release(kRegistryErrorAccessDenied);
            return;
        }

        const int32_t locked = lockWithin(fd_, kLockTimeout);
        if (locked != kErrorSuccess)
        {
            // The descriptor is in the hands of the waiting thread now, or already closed.
            fd_ = -1;
            result_ = locked;
            return;
        }
        result_ = kErrorSuccess;
    }

    ~StoreLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // kErrorSuccess while the lock is held, else why not.
    int32_t result() const { return result_; }

private:
    // A real |type| (not a link) owned by us that no one else may use.
    static bool isPrivate(const std::string& path, mode_t type)
    {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || (info.st_mode & S_IFMT) != type ||
            info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        {
            LOG(ERROR) << "Registry lock folder " << path
                       << " is not a private folder of this user";
            return false;
        }
        return true;
    }

    void release(int32_t result)
    {
        ::close(fd_);
        fd_ = -1;
        result_ = result;
    }

    int fd_ = -1;
    int32_t result_ = kErrorCantWrite;
};

bool makeDirectory(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode))
    {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool makeDirectories(const std::string& path, mode_t mode)
{
    for (size_t pos = 1; pos <= path.size(); ++pos)
    {
        if (pos == path.size() || path[pos] == '/')
        {
            if (!makeDirectory(path.substr(0, pos), mode))
                return false;
        }
    }
    return true;
}

// Replaces the values file of a key: written beside it, synced, then renamed over it. The caller
// holds the store's exclusive lock.
int32_t storeValues(const std::string& key_directory, const ValueMap& values)
{
    std::string text = serializeValues(values);

    std::string path = key_directory + '/' + kValuesFileName;
    std::string temp_path = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errorFromErrno(errno);

    if (!writeDescriptor(fd, text))
    {
        ::close(fd);
        ::unlink(temp_path.c_str());
        return kErrorCantWrite;
    }

    if (::fsync(fd) != 0 || ::close(fd) != 0)
    {
        ::unlink(temp_path.c_str());
        return kErrorCantWrite;
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0)
    {
        int error = errno;
        ::unlink(temp_path.c_str());
        return errorFromErrno(error);
    }
    return kErrorSuccess;
}

} // namespace

// static
std::string RegistryStore::rootDirectory()
{
    const char* root = std::getenv("ORVINTA_ROOT");
    return std::string(root ? root : "") + kStorePath;
}

// static
int32_t RegistryStore::keyDirectory(const std::string& root, std::wstring_view subkey, bool create,
                                    std::string* directory)
{
    std::string path = rootDirectory() + '/' + root;

    size_t start = 0;
    while (start <= subkey.size())
    {
        size_t end = subkey.find(L'\\', start);
        if (end == std::wstring_view::npos)
            end = subkey.size();
        if (end > start)
            path += '/' + encodeComponent(subkey.substr(start, end - start));
        start = end + 1;
    }

    if (create)
    {
        if (!makeDirectories(path, 0755))
            return errorFromErrno(errno);
    }
    else
    {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0)
            return errorFromErrno(errno);
        if (!S_ISDIR(info.st_mode))
            return kErrorFileNotFound;
    }

    *directory = std::move(path);
    return kErrorSuccess;
}

// static
int32_t RegistryStore::readValue(const std::string& key_directory, std::wstring_view name,
                                 RegistryValue* value)
{
    // No lock: writers replace the file by a rename, so it is always whole.
    ValueMap values;
    int32_t result = loadValues(key_directory, &values);
    if (result != kErrorSuccess)
        return result;

    auto it = values.find(foldName(name));
    if (it == values.end())
        return kErrorFileNotFound;
    *value = std::move(it->second.value);
    return kErrorSuccess;
}

// static
int32_t RegistryStore::writeValue(const std::string& key_directory, std::wstring_view name,
                                  const RegistryValue& value)
{
    StoreLock lock(rootDirectory());
    if (lock.result() != kErrorSuccess)
        return lock.result();

    // A file we cannot read is left alone rather than replaced by one holding only this value.
    ValueMap values;
    int32_t result = loadValues(key_directory, &values);
    if (result != kErrorSuccess)
        return result;

    StoredValue& stored = values[foldName(name)];
    stored.name = utf8FromWide(name);
    stored.value = value;
    return storeValues(key_directory, values);
}

// static
int32_t RegistryStore::deleteValue(const std::string& key_directory, std::wstring_view name)
{
    StoreLock lock(rootDirectory());
    if (lock.result() != kErrorSuccess)
        return lock.result();

    ValueMap values;
    int32_t result = loadValues(key_directory, &values);
    if (result != kErrorSuccess)
        return result;
    if (values.erase(foldName(name)) == 0)
        return kErrorFileNotFound;
    return storeValues(key_directory, values);
}

// static
int32_t RegistryStore::deleteKeyTree(const std::string& key_directory)
{
    StoreLock lock(rootDirectory());
    if (lock.result() != kErrorSuccess)
        return lock.result();

    struct stat info;
    if (::lstat(key_directory.c_str(), &info) != 0)
        return errorFromErrno(errno);
    if (!S_ISDIR(info.st_mode))
        return kErrorFileNotFound;
    // remove_all does not follow links, so nothing outside the key's folder goes.
    std::error_code error;
    std::filesystem::remove_all(key_directory, error);
    return error ? errorFromErrno(error.value()) : kErrorSuccess;
}

} // namespace base::win
