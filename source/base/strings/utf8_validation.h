#ifndef BASE_STRINGS_UTF8_VALIDATION_H
#define BASE_STRINGS_UTF8_VALIDATION_H

#include <string_view>

namespace base {

// True when |in| is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF. The conversions of base/strings/unicode.h
// never refuse input; this tells whether text would pass through them unchanged.
bool isValidUtf8(std::string_view in);

} // namespace base

#endif // BASE_STRINGS_UTF8_VALIDATION_H
