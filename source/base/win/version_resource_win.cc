/*
 * Finds the version resource inside a PE image and looks up values in a copy of it. The file is
 * read whole, its headers lead to the resource section, and a three-level tree there leads to the
 * bytes that are copied out. Those bytes are nested blocks, each with a key, an optional value and
 * children, which verQueryValue walks along a path. It works on the caller's copy alone, so
 * getFileVersionInfo has to fill that copy first. Reads of headers and blocks go through
 * ByteReader, whose empty answers turn into failures.
 */
#include "base/win/version_resource_win.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "base/system_error.h"

namespace base::win {

namespace {

// Executables larger than this are not read whole; no real one comes close.
constexpr uint64_t kMaxImageSize = 512 * 1024 * 1024;
constexpr uint32_t kDosSignature = 0x5A4D;      // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;   // "PE\0\0"
constexpr uint32_t kPeHeaderOffsetField = 0x3C; // e_lfanew of the DOS header
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kResourceDirectoryHeaderSize = 16;
constexpr uint32_t kResourceEntrySize = 8;
constexpr uint32_t kResourceDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000;
// Resource trees are type, name, language.
constexpr int kResourceTreeDepth = 3;
// Blocks of the version resource: length, value length, type, then the key.
constexpr uint32_t kBlockHeaderSize = 6;
constexpr uint16_t kTextValueType = 1;

// Bounds-checked little-endian reads from a byte buffer.
class ByteReader
{
public:
    ByteReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    bool has(uint64_t offset, uint64_t length) const
    {
        // Comparing with size_ - offset, after offset is known not to exceed size_, avoids a sum
        // that could wrap around for a huge length.
        return offset <= size_ && length <= size_ - offset;
    }

    std::optional<uint16_t> u16(uint64_t offset) const
    {
        if (!has(offset, 2))
            return std::nullopt;
        return static_cast<uint16_t>(data_[offset] | (data_[offset + 1] << 8));
    }

    std::optional<uint32_t> u32(uint64_t offset) const
    {
        if (!has(offset, 4))
            return std::nullopt;
        return static_cast<uint32_t>(data_[offset]) |
               (static_cast<uint32_t>(data_[offset + 1]) << 8) |
               (static_cast<uint32_t>(data_[offset + 2]) << 16) |
               (static_cast<uint32_t>(data_[offset + 3]) << 24);
    }

    // Does no check of its own: the offset must already have passed has() or an equivalent test.
    const uint8_t* at(uint64_t offset) const { return data_ + offset; }
    uint64_t size() const { return size_; }

private:
    const uint8_t* data_;
    uint64_t size_;
};

uint64_t alignTo4(uint64_t offset)
{
    // Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
    return (offset + 3) & ~uint64_t{3};
}

bool readWholeFile(const std::filesystem::path& path, std::vector<uint8_t>* data)
{
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(path, error);
    if (error)
    {
        setSystemError(static_cast<uint32_t>(error.value()));
        return false;
    }
    // Checked before the buffer is sized, so an oversized file costs no memory.
    if (size > kMaxImageSize)
    {
        setSystemError(EFBIG);
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        setLastErrorFromErrno();
        return false;
    }
    data->resize(size);
    // A file that became shorter since its size was taken ends up here. An empty file reads
    // successfully and fails later at the DOS signature.
    if (!file.read(reinterpret_cast<char*>(data->data()), static_cast<std::streamsize>(size)))
    {
        setSystemError(EIO);
        return false;
    }
    return true;
}

// The file offset of |rva|, through the section that holds it.
std::optional<uint64_t> rvaToOffset(const ByteReader& image, uint64_t sections, uint16_t count,
                                    uint32_t rva, uint32_t length)
{
    for (uint16_t i = 0; i < count; ++i)
    {
        const uint64_t header = sections + uint64_t{i} * kSectionHeaderSize;
        auto virtual_size = image.u32(header + 8);
        auto virtual_address = image.u32(header + 12);
        auto raw_size = image.u32(header + 16);
        auto raw_pointer = image.u32(header + 20);
        if (!virtual_size || !virtual_address || !raw_size || !raw_pointer)
            return std::nullopt;

        // The two sizes of a section can differ through padding or zero fill, so the larger one
        // decides whether the address belongs to it; has() below then makes sure the bytes are
        // really in the file.
        const uint64_t extent = std::max(*virtual_size, *raw_size);
        if (rva < *virtual_address || uint64_t{rva} + length > uint64_t{*virtual_address} + extent)
            continue;
        // With a section at address 0x3000 stored at file offset 0x1200, rva 0x3058 gives 0x1200 +
        // 0x58 = 0x1258.
        const uint64_t offset = uint64_t{*raw_pointer} + (rva - *virtual_address);
        if (!image.has(offset, length))
            return std::nullopt;
        return offset;
    }
    return std::nullopt;
}

// Finds the version resource in |image|: its file offset and size.
bool findVersionResource(const ByteReader& image, uint64_t* offset, uint32_t* size)
{
    // An empty optional differs from any value, so a file too short for the field is refused by
    // the same comparison.
    if (image.u16(0) != kDosSignature)
        return false;
    auto pe_offset = image.u32(kPeHeaderOffsetField);
    if (!pe_offset || image.u32(*pe_offset) != kPeSignature)
        return false;

    // The COFF header follows the 4 signature bytes; 64-bit arithmetic keeps a large pe_offset
    // from wrapping.
    const uint64_t coff = uint64_t{*pe_offset} + 4;
    auto section_count = image.u16(coff + 2);
    auto optional_size = image.u16(coff + 16);
    if (!section_count || !optional_size)
        return false;

    const uint64_t optional = coff + kCoffHeaderSize;
    auto magic = image.u16(optional);
    uint64_t directory_count_field;
    uint64_t directories;
    if (magic == kPe32Magic)
    {
        directory_count_field = optional + 92;
        directories = optional + 96;
    }
    else if (magic == kPe32PlusMagic)
    {
        // The 64-bit layout has wider address and size fields ahead of the directory count, which
        // moves both positions by 16 bytes compared with PE32.
        directory_count_field = optional + 108;
        directories = optional + 112;
    }
    else
    {
        return false;
    }

    auto directory_count = image.u32(directory_count_field);
    // The count must be at least 3 for the entry at index 2 to exist.
    if (!directory_count || *directory_count <= kResourceDirectoryIndex)
        return false;
    const uint64_t resource_directory = directories + kResourceDirectoryIndex * 8;
    // The entry must also lie inside the optional header; beyond it the section headers begin, and
    // their bytes would be taken for an address and a size.
    if (resource_directory + 8 > optional + *optional_size)
        return false;
    auto resource_rva = image.u32(resource_directory);
    auto resource_size = image.u32(resource_directory + 4);
    if (!resource_rva || !resource_size || *resource_rva == 0 || *resource_size == 0)
        return false;

    const uint64_t sections = optional + *optional_size;
    // Passing the whole resource size makes sure that all of the resource data lies in one section
    // and in the file, as the reader built on it below requires.
    auto resource_base =
        rvaToOffset(image, sections, *section_count, *resource_rva, *resource_size);
    if (!resource_base)
        return false;
    // Offsets within the tree count from the start of the resource data, so they get a reader of
    // their own that also ends where that data ends.
    const ByteReader resources(image.at(*resource_base), *resource_size);

    // Type 16, then the first name and the first language.
    uint32_t directory = 0;
    uint32_t entry_target = 0;
    for (int level = 0; level < kResourceTreeDepth; ++level)
    {
        auto named = resources.u16(directory + 12);
        auto ids = resources.u16(directory + 14);
        if (!named || !ids)
            return false;
        // Named entries and numbered ones form one array, so both counts together give its length.
        // The sum is 32 bits wide because two 16-bit counts can exceed 65535.
        const uint32_t entries = uint32_t{*named} + *ids;
        const uint64_t first = uint64_t{directory} + kResourceDirectoryHeaderSize;

        std::optional<uint32_t> chosen;
        for (uint32_t i = 0; i < entries; ++i)
        {
            const uint64_t entry = first + uint64_t{i} * kResourceEntrySize;
            auto name = resources.u32(entry);
            auto target = resources.u32(entry + 4);
            if (!name || !target)
                return false;
            // Only the first level is filtered. Below it the first entry is taken, so of several
            // languages the one listed first wins.
            if (level == 0 && *name != kVersionResourceType)
                continue;
            chosen = *target;
            break;
        }
        if (!chosen)
        {
            // No entry of the version type means the file has no such resource; an empty level
            // beneath it means the resource is there without data.
            setSystemError(level == 0 ? kErrorResourceTypeNotFound : kErrorResourceDataNotFound);
            return false;
        }

        // The high bit marks a subdirectory and the other 31 bits are the offset: 0x80000030 is a
        // directory at 0x30. Levels 0 and 1 must have the bit set, level 2 must not.
        const bool is_directory = (*chosen & kHighBit) != 0;
        // Directories until the last level, a data entry there.
        if (is_directory != (level + 1 < kResourceTreeDepth))
            return false;
        entry_target = *chosen & ~kHighBit;
        // A tree pointing back at itself would never end otherwise.
        if (is_directory && entry_target <= directory)
            return false;
        directory = entry_target;
    }

    auto data_rva = resources.u32(entry_target);
    auto data_size = resources.u32(entry_target + 4);
    if (!data_rva || !data_size || !resources.has(entry_target, kResourceDataEntrySize))
        return false;
    // Unlike the tree's offsets, the data entry holds an address relative to the image, so it goes
    // through the section table again. The data must at least hold one block header.
    auto data_offset = rvaToOffset(image, sections, *section_count, *data_rva, *data_size);
    if (!data_offset || *data_size < kBlockHeaderSize)
        return false;
    *offset = *data_offset;
    *size = *data_size;
    return true;
}

bool loadVersionResource(const std::filesystem::path& path, std::vector<uint8_t>* resource)
{
    std::vector<uint8_t> image;
    if (!readWholeFile(path, &image))
        return false;

    // Set in advance because most failures in findVersionResource return without an error of their
    // own; the search overwrites it where it knows better, and success clears it below.
    setSystemError(kErrorResourceTypeNotFound);
    uint64_t offset;
    uint32_t size;
    if (!findVersionResource(ByteReader(image.data(), image.size()), &offset, &size))
        return false;
    // The range is within the image because rvaToOffset checked offset and size together.
    resource->assign(image.begin() + static_cast<ptrdiff_t>(offset),
                     image.begin() + static_cast<ptrdiff_t>(offset + size));
    setLastError(0);
    return true;
}

// One parsed block. Its positions are offsets from the start of the whole resource, not from the
// block, so they can be used directly with the same reader.
struct Block
{
    uint64_t begin;
    uint64_t end;
    std::u16string key;
    uint64_t value;
    uint32_t value_length; // As stored: UTF-16 units for text, bytes otherwise.
    uint64_t value_bytes;
    uint64_t children;
};

// Parses the block at |begin|, which must end by |limit|, the end of its parent. A length below
// the 6 header bytes is refused, which also guarantees that a walk over siblings moves forward.
std::optional<Block> readBlock(const ByteReader& data, uint64_t begin, uint64_t limit)
{
    auto length = data.u16(begin);
    auto value_length = data.u16(begin + 2);
    auto type = data.u16(begin + 4);
    if (!length || !value_length || !type || *length < kBlockHeaderSize || begin + *length > limit)
        return std::nullopt;

    Block block;
    block.begin = begin;
    block.end = begin + *length;
    uint64_t cursor = begin + kBlockHeaderSize;
    for (;;)
    {
        auto unit = data.u16(cursor);
        // The terminating zero must lie inside the block, so a key cannot run on into the next
        // one.
        if (!unit || cursor + 2 > block.end)
            return std::nullopt;
        cursor += 2;
        if (*unit == 0)
            break;
        block.key.push_back(static_cast<char16_t>(*unit));
    }
    // For the root key "VS_VERSION_INFO", 6 header bytes and 16 units of 2 bytes end at 38, so the
    // value starts at 40. A 52-byte binary value then puts the children at 92.
    block.value = alignTo4(cursor);
    block.value_length = *value_length;
    block.value_bytes = *type == kTextValueType ? uint64_t{*value_length} * 2 : *value_length;
    // Skipped for an empty value, whose aligned position may lie past the end of a block that
    // stops right after its key.
    if (block.value_bytes != 0 && block.value + block.value_bytes > block.end)
        return std::nullopt;
    block.children = alignTo4(block.value + block.value_bytes);
    return block;
}

// Folds only A to Z; other characters have to match exactly.
bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// Zero can stand for failure because a resource that was found has at least 6 bytes.
uint32_t getFileVersionInfoSize(const std::filesystem::path& path)
{
    std::vector<uint8_t> resource;
    if (!loadVersionResource(path, &resource))
        return 0;
    return static_cast<uint32_t>(resource.size());
}

bool getFileVersionInfo(const std::filesystem::path& path, uint32_t size, void* data)
{
    std::vector<uint8_t> resource;
    if (!loadVersionResource(path, &resource))
        return false;
    // The file is read anew here, so this also catches a resource that has grown since its size
    // was asked for. A larger buffer is accepted and its remainder left untouched.
    if (resource.size() > size)
    {
        setSystemError(kErrorInsufficientBuffer);
        return false;
    }
    std::memcpy(data, resource.data(), resource.size());
    return true;
}

bool verQueryValue(const void* block, uint32_t size, std::u16string_view sub_block,
                   const void** value, uint32_t* length)
{
    const ByteReader data(static_cast<const uint8_t*>(block), size);
    std::optional<Block> current = readBlock(data, 0, size);
    if (!current)
    {
        setSystemError(kErrorResourceDataNotFound);
        return false;
    }

    // Walk the path one "\"-separated key at a time.
    size_t position = 0;
    // "\VarFileInfo\Translation" gives the keys "VarFileInfo" and "Translation". Repeated
    // separators count as one, and a path of separators alone, or an empty one, stays at the root
    // block.
    while (position < sub_block.size())
    {
        while (position < sub_block.size() && sub_block[position] == u'\\')
            ++position;
        if (position == sub_block.size())
            break;
        size_t end = sub_block.find(u'\\', position);
        if (end == std::u16string_view::npos)
            end = sub_block.size();
        const std::u16string_view key = sub_block.substr(position, end - position);
        position = end;

        std::optional<Block> found;
        uint64_t child = current->children;
        while (child + kBlockHeaderSize <= current->end)
        {
            // A malformed child ends the search, since without its length the next sibling cannot
            // be located.
            std::optional<Block> candidate = readBlock(data, child, current->end);
            if (!candidate)
                break;
            if (equalsIgnoringAsciiCase(candidate->key, key))
            {
                found = candidate;
                break;
            }
            // Siblings start at multiples of 4: after a child that ends at 150 the next is read at
            // 152.
            child = alignTo4(candidate->end);
        }
        if (!found)
        {
            setSystemError(kErrorResourceTypeNotFound);
            return false;
        }
        current = found;
    }

    // A block that only groups children has no value to point at. For others readBlock has made
    // sure that the value ends within the block, and so within |size|.
    if (current->value_bytes == 0)
    {
        setSystemError(kErrorResourceDataNotFound);
        return false;
    }
    *value = data.at(current->value);
    *length = current->value_length;
    return true;
}

} // namespace base::win
