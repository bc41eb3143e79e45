/*
 * Walks the text one sequence at a time: the lead byte fixes the length and the smallest value
 * that length may carry, each continuation byte adds six bits, and the finished value is
 * range-checked before the walk moves on. Empty text is valid.
 */
#include "base/strings/utf8_validation.h"

#include <cstdint>

namespace base {

bool isValidUtf8(std::string_view in)
{
    size_t pos = 0;
    while (pos < in.size())
    {
        const auto lead = static_cast<uint8_t>(in[pos]);
        size_t length = 0;
        char32_t code = 0;
        char32_t minimum = 0;
        if (lead < 0x80)
        {
            ++pos;
            continue;
        }
        if ((lead & 0xE0) == 0xC0)
        {
            length = 2;
            code = lead & 0x1F;
            minimum = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            length = 3;
            code = lead & 0x0F;
            minimum = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            length = 4;
            code = lead & 0x07;
            minimum = 0x10000;
        }
        else
        {
            return false;
        }
        if (in.size() - pos < length)
            return false;
        for (size_t i = 1; i < length; ++i)
        {
            const auto next = static_cast<uint8_t>(in[pos + i]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The bytes C0 80 decode to 0, below the two-byte minimum of 0x80, so that overlong form
        // is refused here.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        pos += length;
    }
    return true;
}

} // namespace base
