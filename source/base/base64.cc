#include "base/base64.h"

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kFill = '=';

// The value of an alphabet character, or -1.
int decodeValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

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

bool base64Decode(std::string_view input, std::string* output)
{
    if (input.size() % 4 != 0)
        return false;
    std::string decoded;
    decoded.reserve(input.size() / 4 * 3);
    for (size_t i = 0; i < input.size(); i += 4)
    {
        const bool last = i + 4 == input.size();
        size_t fill = 0;
        if (last)
        {
            if (input[i + 3] == kFill)
                fill = input[i + 2] == kFill ? 2 : 1;
        }
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j)
        {
            if (j >= 4 - fill)
            {
                group <<= 6;
                continue;
            }
            const int value = decodeValue(input[i + j]);
            if (value < 0)
                return false;
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        decoded += static_cast<char>((group >> 16) & 0xFF);
        if (fill < 2)
            decoded += static_cast<char>((group >> 8) & 0xFF);
        else if ((group & 0xFFFF) != 0)
            return false;
        if (fill < 1)
            decoded += static_cast<char>(group & 0xFF);
        else if ((group & 0xFF) != 0)
            return false;
    }
    *output = std::move(decoded);
    return true;
}

} // namespace base
