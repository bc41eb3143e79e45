#ifndef BASE_FILES_FILE_UTIL_H
#define BASE_FILES_FILE_UTIL_H

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/files/descriptor_io.h"
#include "base/win/scoped_handle.h"

namespace base {

// Reads up to |size| bytes of the file at |path| from |offset| into |out|, which ends up holding
// exactly the bytes read: fewer at the end of the file, none at or past it. False when an
// argument is missing (logged), or when the file cannot be opened or read; |out| is then empty.
// |size| is what a peer asked for: |out| never grows beyond what the file holds. Any thread.
bool readFile(const std::filesystem::path& path, std::string* out, uint64_t offset, uint32_t size);

// Reads at most |size| bytes at |file|'s current position into |out| with one read, leaving
// |out| holding exactly the bytes read. A failed read clears |*ok| and leaves |out| empty; |*ok|
// is not touched otherwise.
void readFileChunk(win::HANDLE file, size_t size, std::string* out, bool* ok);

// Reads |fd| to its end, appending what it reads to |out|, and stops early once |out| holds more
// than |max_size| bytes (the caller tells a source too large by the size). A read that a signal
// cut short is retried. False when a read fails, with errno saying why; |out| then holds what came
// before. Any thread.
bool readDescriptor(int fd, std::string* out, size_t max_size = std::numeric_limits<size_t>::max());

} // namespace base

#endif // BASE_FILES_FILE_UTIL_H
