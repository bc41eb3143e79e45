/*
 * Turns a relay connection's id into its printable text and into a hash, both by walking the id's
 * bytes in order.
 */
#include "base/net/connection_id.h"

namespace base {

namespace {

constexpr std::string_view kEmptyIdText = "00000000-0000-0000-0000-000000000000";
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

} // namespace

std::string connectionIdToString(std::string_view id)
{
    std::string text(kEmptyIdText);
    size_t pos = 0;
    for (char ch : id.substr(0, kConnectionIdSize))
    {
        const auto byte = static_cast<uint8_t>(ch);
        // The template's own hyphens are stepped over, never overwritten: after four bytes pos is
        // 8, a hyphen, so the fifth byte starts at 9.
        if (text[pos] == '-')
            ++pos;
        text[pos++] = kHexDigits[byte >> 4];
        if (text[pos] == '-')
            ++pos;
        text[pos++] = kHexDigits[byte & 0x0F];
    }
    return text;
}

uint64_t fnv1a64(std::string_view data)
{
    uint64_t hash = kFnvOffsetBasis;
    for (char ch : data)
    {
        // Without the unsigned cast, a byte such as 0xff could sign-extend and flip the hash's
        // upper bits too.
        hash ^= static_cast<uint8_t>(ch);
        hash *= kFnvPrime;
    }
    return hash;
}

uint32_t dataTransferId(std::string_view connection_id)
{
    return static_cast<uint32_t>(fnv1a64(connection_id));
}

} // namespace base
