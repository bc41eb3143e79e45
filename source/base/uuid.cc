#include "base/uuid.h"

#include "base/logging.h"

#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace base {

namespace {

constexpr size_t kUuidSize = 16;
// 32 digits and 4 dashes.
constexpr size_t kTextSize = 36;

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

} // namespace

// static
Uuid Uuid::generate()
{
    // A connection id is the only thing that pairs the two ends at the relay, so it must be
    // neither repeated nor guessable: the kernel's random source, never a clock-seeded engine.
    // libuuid's random UUIDs come from the same source; it is not used since its parser takes
    // only the 8-4-4-4-12 form, where ids written with dashes anywhere are taken.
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
    char text[kTextSize + 1];
    std::snprintf(text, sizeof(text),
                  "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64, high >> 32,
                  (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48, low & uint64_t{0xFFFFFFFFFFFF});
    return std::string(text, kTextSize);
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
