#include "base/uuid.h"

#include "base/logging.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

namespace {

constexpr size_t kUuidSize = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

// The version digit (bits 12 to 15 of |high|) and the variant (the top two bits of |low|).
constexpr uint64_t kVersionMask = 0xF000;
constexpr uint64_t kVersion4 = 0x4000;
constexpr uint64_t kVariantMask = 0xC000000000000000ULL;
constexpr uint64_t kVariant10 = 0x8000000000000000ULL;

int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

void appendHex(uint64_t value, int digits, std::string* out)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out->push_back(kHexDigits[(value >> shift) & 0xF]);
}

} // namespace

// static
Uuid Uuid::generate()
{
    // A connection id is the only thing that pairs the two ends at the relay, so it must be
    // neither repeated nor guessable: the kernel's random source, never a clock-seeded engine.
    uint64_t words[2];
    size_t filled = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(words);
    while (filled < sizeof(words))
    {
        const ssize_t result = ::getrandom(bytes + filled, sizeof(words) - filled, 0);
        if (result < 0)
        {
            if (errno == EINTR)
                continue;
            // Without the random source no safe id can be made.
            PLOG(FATAL) << "getrandom failed";
        }
        filled += static_cast<size_t>(result);
    }

    Uuid uuid;
    uuid.high = (words[0] & ~kVersionMask) | kVersion4;
    uuid.low = (words[1] & ~kVariantMask) | kVariant10;
    return uuid;
}

std::string Uuid::toString() const
{
    std::string text;
    text.reserve(36);
    appendHex(high >> 32, 8, &text);
    text.push_back('-');
    appendHex(high >> 16, 4, &text);
    text.push_back('-');
    appendHex(high, 4, &text);
    text.push_back('-');
    appendHex(low >> 48, 4, &text);
    text.push_back('-');
    appendHex(low, 12, &text);
    return text;
}

// static
std::string Uuid::fromString(std::string_view text)
{
    const std::string zeros(kUuidSize, '\0');

    std::string bytes;
    bytes.reserve(kUuidSize);
    int pending = -1;
    for (char ch : text)
    {
        if (ch == '-')
            continue;
        const int value = hexValue(ch);
        if (value < 0)
            return zeros;
        if (pending < 0)
        {
            if (bytes.size() == kUuidSize)
                return zeros;
            pending = value;
            continue;
        }
        bytes.push_back(static_cast<char>((pending << 4) | value));
        pending = -1;
    }

    if (pending >= 0 || bytes.size() != kUuidSize)
        return zeros;
    return bytes;
}

} // namespace base
