#ifndef BASE_STRINGS_UNICODE_H
#define BASE_STRINGS_UNICODE_H

#include <string>
#include <string_view>

// Conversions between the three text forms of the system: UTF-8 narrow text,
// UTF-16 (what wire and file formats count in) and wide text (UTF-32 here).
// Invalid input is never refused: each malformed sequence becomes U+FFFD, so a
// conversion of non-empty input always yields non-empty output.
// The narrow code page of the system ("local 8-bit") is UTF-8.

namespace base {

// The bool forms answer false only when non-empty input produced no output.
bool utf8ToWide(std::string_view in, std::wstring* out);
bool wideToUtf8(std::wstring_view in, std::string* out);
bool utf8ToUtf16(std::string_view in, std::u16string* out);
bool utf16ToUtf8(std::u16string_view in, std::string* out);
bool local8BitToWide(std::string_view in, std::wstring* out);

std::wstring wideFromUtf8(std::string_view in);
std::string utf8FromWide(std::wstring_view in);
std::u16string utf16FromUtf8(std::string_view in);
std::string utf8FromUtf16(std::u16string_view in);
std::u16string utf16FromWide(std::wstring_view in);
std::wstring wideFromUtf16(std::u16string_view in);
std::wstring wideFromLocal8Bit(std::string_view in);

} // namespace base

#endif // BASE_STRINGS_UNICODE_H
