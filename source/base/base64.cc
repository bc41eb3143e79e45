#include "base/base64.h"

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kFill = '=';

} // namespace

size_t base64Encode(char* output, const uint8_t* input, size_t length)
{
    char* out = output;
    size_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        const uint32_t group =
            (uint32_t{input[i]} << 16) | (uint32_t{input[i + 1]} << 8) | uint32_t{input[i + 2]};
        *out++ = kAlphabet[(group >> 18) & 0x3F];
        *out++ = kAlphabet[(group >> 12) & 0x3F];
        *out++ = kAlphabet[(group >> 6) & 0x3F];
        *out++ = kAlphabet[group & 0x3F];
    }

    const size_t rest = length - i;
    if (rest == 1)
    {
        const uint32_t group = uint32_t{input[i]} << 16;
        *out++ = kAlphabet[(group >> 18) & 0x3F];
        *out++ = kAlphabet[(group >> 12) & 0x3F];
        *out++ = kFill;
        *out++ = kFill;
    }
    else if (rest == 2)
    {
        const uint32_t group = (uint32_t{input[i]} << 16) | (uint32_t{input[i + 1]} << 8);
        *out++ = kAlphabet[(group >> 18) & 0x3F];
        *out++ = kAlphabet[(group >> 12) & 0x3F];
        *out++ = kAlphabet[(group >> 6) & 0x3F];
        *out++ = kFill;
    }

    *out = '\0';
    return static_cast<size_t>(out - output);
}

} // namespace base
