/*
 * Builds the integer by shifting, so the result does not depend on the host's byte order.
 */
#include "updater/util/byte_buffer.h"

#include <stdexcept>
#include <string>

namespace updater::util {

int64_t read8BytesFromBuffer(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 8)
        throw std::out_of_range("8 bytes needed, " + std::to_string(bytes.size()) + " given");
    uint64_t value = 0;
    // Byte 7 goes in first and ends up highest.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[static_cast<size_t>(i)];
    return static_cast<int64_t>(value);
}

} // namespace updater::util
