// Text form and hash of the 16-byte id that registers a relay connection.

#ifndef BASE_NET_CONNECTION_ID_H
#define BASE_NET_CONNECTION_ID_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Both ends of one relay connection register with an id of exactly this size.
inline constexpr size_t kConnectionIdSize = 16;

// The id as 36 characters: lower-case hexadecimal digits, two per byte in byte
// order, grouped 8-4-4-4-12 by hyphens. Every id gets a text, so that logs and
// reports still name a connection whose id a peer got wrong: a shorter id is
// written from the bytes present followed by zeros, bytes beyond 16 are left
// out.
std::string connectionIdToString(std::string_view id);

// The 64-bit FNV-1a hash of |data| (one byte at a time: XOR, then multiply).
uint64_t fnv1a64(std::string_view data);

// The identifier of a data-transfer session: the low 32 bits of the FNV-1a
// hash of its connection id. Clipboard and drag events carry it in their id.
uint32_t dataTransferId(std::string_view connection_id);

} // namespace base

#endif // BASE_NET_CONNECTION_ID_H
