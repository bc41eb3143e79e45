#ifndef UPDATER_UTIL_BYTE_BUFFER_H
#define UPDATER_UTIL_BYTE_BUFFER_H

#include <cstdint>
#include <span>

namespace updater::util {

// The first eight bytes of |bytes| as a little-endian 64-bit integer (byte 0 the least
// significant, every byte unsigned). Throws std::out_of_range when fewer than eight are given.
int64_t read8BytesFromBuffer(std::span<const uint8_t> bytes);

} // namespace updater::util

#endif // UPDATER_UTIL_BYTE_BUFFER_H
