/*
 * Strict decimal parsers that report failure through their return value. stringToInt() walks the
 * text by hand, so that a failure can still deliver a partial or clamped number. stringToPort()
 * leaves the digits to std::from_chars() and writes its output only on success.
 */
#include "base/strings/string_number_conversions.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

namespace base {

bool stringToInt(std::string_view input, int* output)
{
    *output = 0;
    if (input.empty())
        return false;

    bool valid = true;
    size_t pos = 0;
    while (pos < input.size() && std::isspace(static_cast<unsigned char>(input[pos])))
    {
        valid = false;
        ++pos;
    }

    bool negative = false;
    if (pos < input.size() && (input[pos] == '-' || input[pos] == '+'))
    {
        negative = input[pos] == '-';
        ++pos;
    }
    if (pos == input.size())
        return false;

    constexpr int64_t kMax = std::numeric_limits<int>::max();
    constexpr int64_t kMin = std::numeric_limits<int>::min();

    int64_t value = 0;
    for (; pos < input.size(); ++pos)
    {
        const char c = input[pos];
        if (c < '0' || c > '9')
        {
            // The digits read so far are still stored below: "42a" gives 42 and false.
            valid = false;
            break;
        }
        const int digit = c - '0';
        // The value was within int range before this step, so one more digit cannot overflow 64
        // bits and both limits can be tested afterwards.
        value = negative ? value * 10 - digit : value * 10 + digit;
        if (value > kMax)
        {
            *output = static_cast<int>(kMax);
            return false;
        }
        if (value < kMin)
        {
            *output = static_cast<int>(kMin);
            return false;
        }
    }

    *output = static_cast<int>(value);
    return valid;
}

bool stringToPort(std::string_view input, uint16_t* port)
{
    constexpr uint32_t kMaxPort = 65535;
    uint32_t value = 0;
    const char* end = input.data() + input.size();
    const auto [last, error] = std::from_chars(input.data(), end, value);
    // from_chars() itself reports a number beyond 32 bits, so 4294967376 does not wrap to 80;
    // 65536 parses and fails the range test.
    if (input.empty() || error != std::errc() || last != end || value > kMaxPort)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

} // namespace base
