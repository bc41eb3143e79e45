#ifndef BASE_UUID_H
#define BASE_UUID_H

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// A version-4 UUID: the 16-byte id of a relay connection that the client opens on its own
// (file manager, data transfer). The value runs from the top bit of |high| to the bottom bit of
// |low| in both its forms: the byte form (byte 0 is the top byte of |high|) and the text form,
// 36 characters of lower-case hexadecimal grouped 8-4-4-4-12.
struct Uuid
{
    uint64_t high = 0;
    uint64_t low = 0;

    // 122 bits from the system's random source with the version digit 4 and the variant bits
    // 10. Any thread.
    static Uuid generate();

    std::string toString() const;

    // The byte form of a UUID written in text: hexadecimal digits of either case, dashes
    // anywhere. Anything but exactly 16 whole bytes of digits and dashes gives 16 zero bytes,
    // which stand for a failed parse.
    static std::string fromString(std::string_view text);
};

} // namespace base

#endif // BASE_UUID_H
