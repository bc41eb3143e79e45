#include "base/ipc/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <random>

#include "base/command_line.h"
#include "base/ipc/mapping_guard.h"
#include "base/ipc/shared_memory_factory_proxy.h"
#include "base/ipc/win/file_mapping_win.h"
#include "base/logging.h"
#include "base/strings/unicode.h"

namespace base {

namespace {

// Fresh ids tried in a row before create gives up.
constexpr int kMaxCreateAttempts = 10;

// Names taken by others are no reason to give up: a user who learns one id can make the names
// that follow it. Once the ids in a row are spent on taken names, create jumps to random ids; a
// random 31-bit id is taken only by chance, so this bound is never reached in practice.
constexpr int kMaxRandomAttempts = 64;

enum class Access
{
    READ_ONLY = 0,
    READ_WRITE = 1
};

// Kept unsigned so that passing the largest id wraps to negative ids without overflow.
std::atomic<uint32_t> g_next_id{0};
std::once_flag g_next_id_once;

uint32_t randomStartId()
{
    std::random_device random_device;
    std::mt19937 generator(random_device());
    // A non-negative start leaves room before ids turn negative.
    return generator() >> 1;
}

int nextId()
{
    std::call_once(g_next_id_once, []() { g_next_id.store(randomStartId()); });
    return static_cast<int>(g_next_id.fetch_add(1));
}

std::optional<std::string> objectName(int id)
{
    std::wstring name = SharedMemory::createFilePath(id);
    std::optional<std::string> object_name = win::fileMappingObjectName(name);
    if (!object_name)
        LOG(WARNING) << "Invalid file mapping name: " << utf8FromWide(name);
    return object_name;
}

enum class CreateResult
{
    CREATED,
    TAKEN,
    FAILED
};

CreateResult createFileMapping(int id, size_t size, win::ScopedHandle* handle,
                               std::string* object_name)
{
    std::optional<std::string> name = objectName(id);
    if (!name)
        return CreateResult::FAILED;

    int fd = -1;
    switch (win::createFileMapping(*name, size, &fd))
    {
        case win::CreateMappingResult::CREATED:
            break;
        case win::CreateMappingResult::ALREADY_EXISTS:
            // A block of another process is never reused.
            LOG(WARNING) << "Already exists shared memory: "
                         << utf8FromWide(SharedMemory::createFilePath(id));
            return CreateResult::TAKEN;
        case win::CreateMappingResult::SECURITY_FAILED:
        {
            const uint32_t error = lastSystemErrorCode();
            LOG(WARNING) << "SetSecurityInfo failed: " << systemErrorText(error);
            return CreateResult::FAILED;
        }
        case win::CreateMappingResult::FAILED:
            PLOG(WARNING) << "CreateFileMappingW failed";
            return CreateResult::FAILED;
    }

    handle->reset(fd);
    *object_name = std::move(*name);
    return CreateResult::CREATED;
}

void* mapViewOfFile(Access access, win::HANDLE handle, size_t size)
{
    void* data = win::mapViewOfFile(handle, size, access == Access::READ_WRITE);
    if (!data)
        PLOG(WARNING) << "MapViewOfFile failed";
    return data;
}

} // namespace

SharedMemory::SharedMemory(local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy,
                           win::ScopedHandle handle, void* data, size_t size, int id,
                           std::string owned_object_name)
    : factory_proxy_(std::move(factory_proxy)),
      handle_(std::move(handle)),
      data_(data),
      size_(size),
      id_(id),
      owned_object_name_(std::move(owned_object_name))
{}

SharedMemory::~SharedMemory()
{
    if (factory_proxy_)
        factory_proxy_->onSharedMemoryDestroy(id_);

    // Unguarded before the view goes, so the handler never maps over a range reused meanwhile.
    guard_.reset();
    win::unmapViewOfFile(data_, size_);
    if (!owned_object_name_.empty())
        win::deleteFileMapping(owned_object_name_);
}

// static
std::unique_ptr<SharedMemory> SharedMemory::create(
    size_t size, local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy)
{
    const int removed = win::removeStaleObjects();
    if (removed > 0)
        LOG(INFO) << "Removed " << removed << " shared-memory block names left by ended creators";

    win::ScopedHandle handle;
    std::string object_name;
    int id = 0;
    bool created = false;
    bool only_taken = true;

    for (int attempt = 0; attempt < kMaxCreateAttempts + kMaxRandomAttempts; ++attempt)
    {
        if (attempt >= kMaxCreateAttempts)
        {
            if (!only_taken)
                break;
            // Later blocks continue from here too, away from the names someone laid out.
            g_next_id.store(randomStartId());
        }

        id = nextId();
        CreateResult result = createFileMapping(id, size, &handle, &object_name);
        if (result == CreateResult::CREATED)
        {
            created = true;
            break;
        }
        only_taken = only_taken && result == CreateResult::TAKEN;
    }
    if (!created)
        return nullptr;

    void* data = mapViewOfFile(Access::READ_WRITE, handle.get(), size);
    if (!data)
    {
        win::deleteFileMapping(object_name);
        return nullptr;
    }

    // The object is new, made exclusively by us, and every page of it is allocated zeroed:
    // nothing to fill.

    std::unique_ptr<SharedMemory> memory(
        new SharedMemory(factory_proxy, std::move(handle), data, size, id, std::move(object_name)));
    if (factory_proxy)
        factory_proxy->onSharedMemoryCreate(id);
    return memory;
}

// static
std::unique_ptr<SharedMemory> SharedMemory::open(
    int id, local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy)
{
    return openWithOwner(id, std::nullopt, std::numeric_limits<size_t>::max(),
                         std::move(factory_proxy));
}

// static
std::unique_ptr<SharedMemory> SharedMemory::open(
    int id, uid_t owner, size_t max_size, local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy)
{
    return openWithOwner(id, owner, max_size, std::move(factory_proxy));
}

// static
std::unique_ptr<SharedMemory> SharedMemory::openWithOwner(
    int id, std::optional<uid_t> owner, size_t max_size,
    local_shared_ptr<SharedMemoryFactoryProxy> factory_proxy)
{
    std::optional<std::string> object_name = objectName(id);
    if (!object_name)
        return nullptr;

    size_t size = 0;
    win::ScopedHandle handle(win::openFileMapping(*object_name, owner, &size, max_size));
    if (!handle.isValid())
    {
        PLOG(WARNING) << "OpenFileMappingW failed";
        return nullptr;
    }

    void* data = mapViewOfFile(Access::READ_ONLY, handle.get(), size);
    if (!data)
        return nullptr;

    // The owner can still shrink the object; a read past its new end must not end this process.
    std::unique_ptr<MappingGuard> guard = MappingGuard::create(data, size);
    if (!guard)
    {
        win::unmapViewOfFile(data, size);
        return nullptr;
    }

    std::unique_ptr<SharedMemory> memory(new SharedMemory(
        std::move(factory_proxy), std::move(handle), data, size, id, std::string()));
    memory->guard_ = std::move(guard);
    if (memory->factory_proxy_)
        memory->factory_proxy_->onSharedMemoryCreate(id);
    return memory;
}

bool SharedMemory::removeNameOfEndedCreator()
{
    // A creator removes its own name.
    if (!owned_object_name_.empty())
        return false;
    const std::optional<std::string> name = objectName(id_);
    if (!name)
        return false;

    struct stat ours = {};
    if (::fstat(handle_.get(), &ours) != 0)
        return false;
    // Nobody can make a new block under the name while it exists, so a name that still leads to
    // our block stays ours until it is removed.
    // Whatever the agent's user has put under the name since, opening it must not wait.
    const int named_fd = win::openExistingObject(*name);
    if (named_fd < 0)
        return false;
    struct stat named = {};
    const bool same = ::fstat(named_fd, &named) == 0 && named.st_dev == ours.st_dev &&
                      named.st_ino == ours.st_ino;
    ::close(named_fd);
    if (!same)
        return false;
    win::deleteFileMapping(*name);
    return true;
}

bool SharedMemory::hasShrunk() const
{
    return guard_ && guard_->hasFaulted();
}

// static
std::wstring SharedMemory::createFilePath(int id)
{
    const CommandLine* command_line = CommandLine::forCurrentProcess();
    bool local = true;
    if (command_line && !command_line->hasSwitch(L"process"))
        local = false;

    if (local)
        LOG(INFO) << "Creates file mapping as Local object";
    else
        LOG(INFO) << "Creates file mapping as Global object";

    return std::wstring(local ? L"Local\\" : L"Global\\") + L"orvinta_remoting_" +
           std::to_wstring(id);
}

// static
void SharedMemory::setNextIdForTesting(int id)
{
    nextId();
    g_next_id.store(static_cast<uint32_t>(id));
}

} // namespace base
