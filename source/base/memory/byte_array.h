#ifndef BASE_MEMORY_BYTE_ARRAY_H
#define BASE_MEMORY_BYTE_ARRAY_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A growable array of bytes: one serialized protocol message, the unit every channel sends and
// delivers.
using ByteArray = std::vector<uint8_t>;

// The largest message a channel carries, over a pipe or the relay alike: 16 MiB. Peers refuse
// anything longer, and so do we.
inline constexpr size_t kMaxMessageSize = 16 * 1024 * 1024;

inline ByteArray fromData(const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    return ByteArray(bytes, bytes + size);
}

inline ByteArray fromStdString(std::string_view str)
{
    return fromData(str.data(), str.size());
}

inline std::string toStdString(const ByteArray& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

} // namespace base

#endif // BASE_MEMORY_BYTE_ARRAY_H
