// Conversions between file times (100-nanosecond intervals since 1601-01-01
// UTC), as file descriptors carry them, and Unix time, as file lists carry it.

#ifndef COMMON_FILE_TIME_H
#define COMMON_FILE_TIME_H

#include <cstdint>
#include <optional>

namespace common {

// Seconds since 1970-01-01 UTC of a file time, rounded down to the second.
int64_t fileTimeToUnixTime(uint64_t file_time);

// The file time of a Unix time given in seconds and nanoseconds. Nothing for
// a time before 1601 or beyond what 64 bits of file time can hold, or for
// |nanoseconds| of a second or more.
std::optional<uint64_t> unixTimeToFileTime(int64_t seconds, uint32_t nanoseconds = 0);

} // namespace common

#endif // COMMON_FILE_TIME_H
