#ifndef BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H
#define BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H

#include <cstdint>
#include <string_view>

namespace base {

// Parses a decimal 32-bit integer. |*output| always receives the best value
// found (clamped on overflow, the digits before the first non-digit, 0 for an
// empty input or a lone sign); the answer is true only when the whole text was
// an optional sign and digits that fit. Leading white space is skipped but
// makes the answer false.
bool stringToInt(std::string_view input, int* output);

// Parses a TCP or UDP port number: decimal digits only (no sign, no blanks), 0 to 65535 (0 lets
// the kernel choose). False, with |*port| untouched, for anything else.
bool stringToPort(std::string_view input, uint16_t* port);

} // namespace base

#endif // BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H
