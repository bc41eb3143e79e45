#ifndef BASE_FILES_DESCRIPTOR_IO_H
#define BASE_FILES_DESCRIPTOR_IO_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// Whole transfers on a descriptor: each call is retried where a signal cut it short and goes on
// where it took only part. They depend on nothing of base, so that the log writes its lines with
// them. Any thread.

// Writes the whole of |data| to |fd|. False when a write fails (errno says why) or takes nothing.
bool writeDescriptor(int fd, std::string_view data);

// Reads exactly |size| bytes of |fd| at |offset| into |buffer|. False when a read fails (errno
// says why) or the file ends first (it shrank meanwhile).
bool readDescriptorAt(int fd, char* buffer, size_t size, int64_t offset);

// Writes the |size| bytes of |buffer| to |fd| at |offset|. False when a write fails (errno says
// why) or takes nothing.
bool writeDescriptorAt(int fd, const char* buffer, size_t size, int64_t offset);

} // namespace base

#endif // BASE_FILES_DESCRIPTOR_IO_H
