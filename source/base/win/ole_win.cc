/*
 * Emulates global memory blocks, task memory, storage media and registered clipboard formats on
 * top of the C++ heap. A block handle points to a heap object holding the bytes and a lock count,
 * so data is reached by locking the handle and ends with globalFree or releaseStgMedium. Task
 * memory is plain malloc memory with its own free call; the two kinds must not be mixed. Format
 * names live in one process-wide table guarded by a mutex, and nothing here removes them, so an id
 * stays valid once given.
 */
#include "base/win/ole_win.h"

#include "base/system_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace base::win {

struct GlobalBlock
{
    std::vector<uint8_t> bytes;
    int locks = 0;
};

namespace {

// The first id the system gives a registered format.
constexpr uint32_t kFirstRegisteredFormat = 0xC000;
// Registered ids are 16-bit: the table is full at 0xFFFF.
constexpr uint32_t kLastRegisteredFormat = 0xFFFF;

// Folds only A to Z, so names differing in the case of other letters count as different formats.
std::wstring foldCase(std::wstring_view name)
{
    std::wstring folded(name);
    for (wchar_t& c : folded)
    {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return folded;
}

struct FormatTable
{
    std::mutex lock;
    std::vector<std::wstring> names; // index = id - kFirstRegisteredFormat
};

FormatTable& formatTable()
{
    static FormatTable instance;
    return instance;
}

} // namespace

HGLOBAL globalAlloc(uint32_t /* flags */, size_t size)
{
    try
    {
        auto* block = new GlobalBlock();
        block->bytes.resize(size);
        return block;
    }
    catch (const std::bad_alloc&)
    {
        setSystemError(ENOMEM);
        return nullptr;
    }
}

// The bytes don't move, so nested locks answer the same address; each needs its own globalUnlock.
void* globalLock(HGLOBAL block)
{
    if (!block)
    {
        setSystemError(EINVAL);
        return nullptr;
    }
    ++block->locks;
    // A zero-sized block still has an address to hand out.
    static uint8_t empty_block = 0;
    return block->bytes.empty() ? &empty_block : block->bytes.data();
}

// True means still locked: with two locks held, the first call answers true and the second false.
// A null or unlocked block also answers false.
bool globalUnlock(HGLOBAL block)
{
    if (!block || block->locks == 0)
        return false;
    --block->locks;
    return block->locks > 0;
}

size_t globalSize(HGLOBAL block)
{
    return block ? block->bytes.size() : 0;
}

HGLOBAL globalFree(HGLOBAL block)
{
    delete block;
    return nullptr;
}

void* coTaskMemAlloc(size_t size)
{
    // malloc(0) may answer null, which a caller would take for a failure.
    return std::malloc(size == 0 ? 1 : size);
}

void coTaskMemFree(void* memory)
{
    std::free(memory);
}

DVTARGETDEVICE* copyTargetDevice(const DVTARGETDEVICE* device)
{
    if (!device)
        return nullptr;
    // A tdSize below the structure's size still gets a whole structure, its tail zeroed.
    const size_t size = std::max<size_t>(device->tdSize, sizeof(DVTARGETDEVICE));
    void* copy = coTaskMemAlloc(size);
    if (!copy)
        return nullptr;
    std::memset(copy, 0, size);
    std::memcpy(copy, device, std::min<size_t>(device->tdSize, size));
    return static_cast<DVTARGETDEVICE*>(copy);
}

void releaseStgMedium(STGMEDIUM* medium)
{
    if (!medium)
        return;
    switch (medium->tymed)
    {
        case TYMED_HGLOBAL:
            globalFree(medium->hGlobal);
            break;
        case TYMED_ISTREAM:
            if (medium->pstm)
                medium->pstm->Release();
            break;
        default:
            break;
    }
    if (medium->pUnkForRelease)
        medium->pUnkForRelease->Release();
    // A second call on the same medium then finds nothing to release.
    medium->tymed = TYMED_NULL;
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}

HGLOBAL oleDuplicateData(HGLOBAL source, CLIPFORMAT /* format */, uint32_t flags)
{
    if (!source)
        return nullptr;
    HGLOBAL copy = globalAlloc(flags, source->bytes.size());
    if (copy)
        copy->bytes = source->bytes;
    return copy;
}

uint32_t registerClipboardFormat(std::wstring_view name)
{
    if (name.empty())
    {
        setSystemError(EINVAL);
        return 0;
    }
    FormatTable& table = formatTable();
    const std::wstring folded = foldCase(name);
    // Held over search and append, so threads racing on one name get the same id.
    std::scoped_lock lock(table.lock);
    for (size_t i = 0; i < table.names.size(); ++i)
    {
        if (foldCase(table.names[i]) == folded)
            return kFirstRegisteredFormat + static_cast<uint32_t>(i);
    }
    // With 0x4000 names the next id would be 0x10000, past 16 bits.
    if (kFirstRegisteredFormat + table.names.size() > kLastRegisteredFormat)
    {
        setSystemError(ENOSPC);
        return 0;
    }
    table.names.emplace_back(name);
    return kFirstRegisteredFormat + static_cast<uint32_t>(table.names.size() - 1);
}

std::wstring clipboardFormatName(uint32_t format)
{
    FormatTable& table = formatTable();
    std::scoped_lock lock(table.lock);
    // The first test keeps the subtraction from wrapping around.
    if (format < kFirstRegisteredFormat || format - kFirstRegisteredFormat >= table.names.size())
        return {};
    return table.names[format - kFirstRegisteredFormat];
}

} // namespace base::win
