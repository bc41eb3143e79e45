#ifndef BASE_FILES_FILE_UTIL_H
#define BASE_FILES_FILE_UTIL_H

#include <cstddef>
#include <string>

#include "base/win/scoped_handle.h"

namespace base {

// Reads at most |size| bytes at |file|'s current position into |out| with one read, leaving
// |out| holding exactly the bytes read. A failed read clears |*ok| and leaves |out| empty; |*ok|
// is not touched otherwise.
void readFileChunk(win::HANDLE file, size_t size, std::string* out, bool* ok);

} // namespace base

#endif // BASE_FILES_FILE_UTIL_H
