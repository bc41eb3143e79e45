#ifndef BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H
#define BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H

#include <string_view>

namespace base {

// Parses a decimal 32-bit integer. |*output| always receives the best value
// found (clamped on overflow, the digits before the first non-digit, 0 for an
// empty input or a lone sign); the answer is true only when the whole text was
// an optional sign and digits that fit. Leading white space is skipped but
// makes the answer false.
bool stringToInt(std::string_view input, int* output);

} // namespace base

#endif // BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H
