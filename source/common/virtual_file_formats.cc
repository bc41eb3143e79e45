/*
 * Builds and reads the block that lists a set of virtual files, and supplies the format
 * descriptions under which the list and the file contents are offered. Building and parsing use
 * the same offsets and go through the same byte helpers, so neither depends on struct padding,
 * alignment or the byte order of the machine. The format descriptions are made on first use and
 * handed out by reference for the rest of the process.
 */
#include "common/virtual_file_formats.h"

#include "base/strings/unicode.h"

#include <map>
#include <mutex>

namespace common {

namespace {

// Lowest byte first: 0x12345678 is stored as 78 56 34 12. Writing single bytes also lets the
// target be unaligned.
void putUint32(uint8_t* out, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void putUint16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t getUint32(const uint8_t* in)
{
    uint32_t value = 0;
    // Widened before the shift: a plain byte would become a signed int, and 0x80 or more shifted
    // by 24 would run into its sign bit.
    for (size_t i = 0; i < 4; ++i)
        value |= uint32_t{in[i]} << (8 * i);
    return value;
}

uint16_t getUint16(const uint8_t* in)
{
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

} // namespace

const base::win::FORMATETC& fileDescriptorFormat()
{
    // The initializer of a local static runs once even when several threads arrive together, so
    // the name is registered a single time here.
    static const base::win::FORMATETC format = [] {
        base::win::FORMATETC result;
        result.cfFormat = static_cast<base::win::CLIPFORMAT>(
            base::win::registerClipboardFormat(kFileDescriptorFormatName));
        result.ptd = nullptr;
        result.dwAspect = base::win::DVASPECT_CONTENT;
        // -1 stands for the data as a whole; the contents format uses this field for the file's
        // index instead.
        result.lindex = -1;
        result.tymed = base::win::TYMED_HGLOBAL;
        return result;
    }();
    return format;
}

const base::win::FORMATETC& fileContentsFormat(base::win::LONG index)
{
    static std::mutex lock;
    // Node-based, so references handed out stay valid as the table grows.
    static std::map<base::win::LONG, base::win::FORMATETC> table;

    // Covers both lookup and insertion, so two threads asking for a new index cannot both change
    // the table. The reference is used after the lock is gone, which works because an entry is not
    // altered or removed once added.
    std::scoped_lock guard(lock);
    auto it = table.find(index);
    if (it == table.end())
    {
        base::win::FORMATETC format;
        format.cfFormat = static_cast<base::win::CLIPFORMAT>(
            base::win::registerClipboardFormat(kFileContentsFormatName));
        format.ptd = nullptr;
        format.dwAspect = base::win::DVASPECT_CONTENT;
        format.lindex = index;
        format.tymed = base::win::TYMED_ISTREAM;
        it = table.emplace(index, format).first;
    }
    return it->second;
}

base::win::HGLOBAL buildFileGroupDescriptor(const proto::FileDescriptorList& list)
{
    const size_t count = static_cast<size_t>(list.descriptor_size());
    // One file takes 4 + 592 = 596 bytes, an empty list just the 4 of the count. The zero fill
    // matters: fields that are not written below must read as zero.
    base::win::HGLOBAL block = base::win::globalAlloc(
        base::win::GMEM_ZEROINIT, kDescriptorCountSize + count * kDescriptorRecordSize);
    if (!block)
        return nullptr;

    auto* data = static_cast<uint8_t*>(base::win::globalLock(block));
    putUint32(data, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i)
    {
        const proto::FileDescriptor& descriptor = list.descriptor(static_cast<int>(i));
        // Records follow the count without gaps: record 0 starts at byte 4, record 1 at 596,
        // record 2 at 1188.
        uint8_t* record = data + kDescriptorCountSize + i * kDescriptorRecordSize;
        putUint32(record + kDescriptorFlagsOffset, descriptor.flags());
        putUint32(record + kDescriptorAttributesOffset, descriptor.attributes());
        // A file time goes low word first.
        putUint32(record + kDescriptorWriteTimeOffset,
                  static_cast<uint32_t>(descriptor.last_write_time()));
        putUint32(record + kDescriptorWriteTimeOffset + 4,
                  static_cast<uint32_t>(descriptor.last_write_time() >> 32));
        putUint32(record + kDescriptorSizeHighOffset, descriptor.file_size_high());
        putUint32(record + kDescriptorSizeLowOffset, descriptor.file_size_low());

        std::u16string name = base::utf16FromUtf8(descriptor.file_name());
        // A zero inside would end the name early and turn it into another one: such a name is
        // left empty, which every reader refuses.
        if (name.find(u'\0') != std::u16string::npos)
            name.clear();
        // A name of 300 units is cut to 259, which keeps the last of the 260 units as the
        // terminator and the write inside its own record.
        if (name.size() > kDescriptorNameUnits - 1)
            name.resize(kDescriptorNameUnits - 1);
        // The block is zeroed, so the terminating zero is already there.
        for (size_t unit = 0; unit < name.size(); ++unit)
            putUint16(record + kDescriptorNameOffset + 2 * unit, name[unit]);
    }
    base::win::globalUnlock(block);
    // The caller receives the block unlocked and has to free it or pass it on.
    return block;
}

std::optional<uint32_t> fileGroupDescriptorCount(const void* data, size_t size)
{
    if (!data || size < kDescriptorCountSize)
        return std::nullopt;
    // The number is returned as found; whether the block really holds that many records is checked
    // by parseFileGroupDescriptor.
    return getUint32(static_cast<const uint8_t*>(data));
}

std::optional<std::vector<FileDescriptorRecord>> parseFileGroupDescriptor(const void* data,
                                                                          size_t size)
{
    const std::optional<uint32_t> count = fileGroupDescriptorCount(data, size);
    // Dividing the size avoids a product that a huge count could overflow. With a count of 1, 596
    // bytes pass and 595 give 591 / 592 = 0 and are refused; surplus bytes at the end are ignored.
    // The subtraction cannot wrap, because a missing count has already ended the test.
    if (!count || (size - kDescriptorCountSize) / kDescriptorRecordSize < *count)
        return std::nullopt;

    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<FileDescriptorRecord> records;
    // Reserved only after the check above, so the count is bounded by the bytes actually present.
    records.reserve(*count);
    for (size_t i = 0; i < *count; ++i)
    {
        const uint8_t* record = bytes + kDescriptorCountSize + i * kDescriptorRecordSize;
        FileDescriptorRecord& out = records.emplace_back();
        out.flags = getUint32(record + kDescriptorFlagsOffset);
        out.attributes = getUint32(record + kDescriptorAttributesOffset);
        out.last_write_time = getUint32(record + kDescriptorWriteTimeOffset) |
                              (uint64_t{getUint32(record + kDescriptorWriteTimeOffset + 4)} << 32);
        out.file_size_high = getUint32(record + kDescriptorSizeHighOffset);
        out.file_size_low = getUint32(record + kDescriptorSizeLowOffset);
        // The bound keeps a name without a terminator from running into the next record.
        for (size_t unit = 0; unit < kDescriptorNameUnits; ++unit)
        {
            const uint16_t value = getUint16(record + kDescriptorNameOffset + 2 * unit);
            if (value == 0)
                break;
            out.file_name.push_back(static_cast<char16_t>(value));
        }
    }
    return records;
}

} // namespace common
