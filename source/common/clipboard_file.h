// File sizes as the clipboard exchange carries them: split in two 32-bit
// halves in a file descriptor, and as 8 little-endian bytes in the answer to
// a size request.

#ifndef COMMON_CLIPBOARD_FILE_H
#define COMMON_CLIPBOARD_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/clipboard.pb.h"

namespace common {

// Size in bytes of the data of a FILECONTENTS_SIZE answer.
inline constexpr size_t kFileContentsSizeBytes = 8;

// file_size_high × 2^32 + file_size_low.
uint64_t fileSize(const proto::FileDescriptor& descriptor);
void setFileSize(uint64_t size, proto::FileDescriptor* descriptor);

// The data of a FILECONTENTS_SIZE answer for a file of |size| bytes.
std::string fileContentsSizeData(uint64_t size);

// The size a FILECONTENTS_SIZE answer carries; nothing unless |data| holds
// exactly 8 bytes.
std::optional<uint64_t> parseFileContentsSizeData(std::string_view data);

} // namespace common

#endif // COMMON_CLIPBOARD_FILE_H
