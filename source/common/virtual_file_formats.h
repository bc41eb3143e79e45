// The shell's virtual-file formats: "FileGroupDescriptorW" lists the files of a data object in a
// block of fixed-size records, and "FileContents" hands out each file's bytes as a stream, by the
// file's index in that list.

#ifndef COMMON_VIRTUAL_FILE_FORMATS_H
#define COMMON_VIRTUAL_FILE_FORMATS_H

#include "base/win/ole_win.h"
#include "proto/clipboard.pb.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace common {

inline constexpr wchar_t kFileDescriptorFormatName[] = L"FileGroupDescriptorW";
inline constexpr wchar_t kFileContentsFormatName[] = L"FileContents";

// {"FileGroupDescriptorW", no target device, DVASPECT_CONTENT, index -1, TYMED_HGLOBAL}, made
// once per process.
const base::win::FORMATETC& fileDescriptorFormat();
// {"FileContents", no target device, DVASPECT_CONTENT, |index|, TYMED_ISTREAM}, kept per index
// for the process.
const base::win::FORMATETC& fileContentsFormat(base::win::LONG index);

// Layout of the descriptor block: a 4-byte item count, then one record per file. In a record only
// the fields below are filled, the rest (class id, icon size and place, creation and access
// times) stays zero. Every number is little-endian.
inline constexpr size_t kDescriptorCountSize = 4;
inline constexpr size_t kDescriptorRecordSize = 592;
inline constexpr size_t kDescriptorFlagsOffset = 0;
inline constexpr size_t kDescriptorAttributesOffset = 36;
inline constexpr size_t kDescriptorWriteTimeOffset = 56;
inline constexpr size_t kDescriptorSizeHighOffset = 64;
inline constexpr size_t kDescriptorSizeLowOffset = 68;
inline constexpr size_t kDescriptorNameOffset = 72;
// UTF-16 units of the name field, its terminating zero included.
inline constexpr size_t kDescriptorNameUnits = 260;

// One record of a descriptor block.
struct FileDescriptorRecord
{
    uint32_t flags = 0;
    uint32_t attributes = 0;
    uint64_t last_write_time = 0;
    uint32_t file_size_high = 0;
    uint32_t file_size_low = 0;
    std::u16string file_name;

    uint64_t fileSize() const { return (uint64_t{file_size_high} << 32) | file_size_low; }
};

// The block for |list|: each name converted from UTF-8 to UTF-16 and cut to at most 259 units,
// then a zero; a name holding a zero is left empty (it cannot be told from a shorter one).
// Null when the memory cannot be had.
base::win::HGLOBAL buildFileGroupDescriptor(const proto::FileDescriptorList& list);

// The item count at the head of a block; nothing for a block too short to hold one.
std::optional<uint32_t> fileGroupDescriptorCount(const void* data, size_t size);

// The records of a block; nothing when |size| is shorter than its count says. A name ends at its
// first zero unit, or after 260 units when it has none.
std::optional<std::vector<FileDescriptorRecord>> parseFileGroupDescriptor(const void* data,
                                                                          size_t size);

} // namespace common

#endif // COMMON_VIRTUAL_FILE_FORMATS_H
