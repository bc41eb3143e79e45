#ifndef BASE_STRINGS_STRING_UTIL_H
#define BASE_STRINGS_STRING_UTIL_H

#include <string>
#include <string_view>

// White-space rules and case mapping shared by the command line, error texts
// and the protocol helpers.

namespace base {

// The Unicode White_Space set. Narrow text is compared byte by byte with the
// same list, so only its ASCII members match there.
inline constexpr wchar_t kWhitespaceWide[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0};
inline constexpr char kWhitespaceAscii[] = "\t\n\v\f\r ";

bool isUnicodeWhitespace(wchar_t c);
bool isAsciiWhitespace(char c);

// Which ends trimWhitespace() cut.
enum TrimPositions
{
    TRIM_NONE = 0,
    TRIM_LEADING = 1 << 0,
    TRIM_TRAILING = 1 << 1,
    TRIM_ALL = TRIM_LEADING | TRIM_TRAILING,
};

// Full Unicode lower-case mapping, independent of the process locale.
std::wstring toLowerInvariant(std::wstring_view in);

// Change only the letters a-z / A-Z.
std::string toUpperASCII(std::string_view in);
std::string toLowerASCII(std::string_view in);

// Copies |in| without white space at either end to |out|. An input made only
// of white space gives an empty output and TRIM_ALL; an empty input TRIM_NONE.
TrimPositions trimWhitespace(std::wstring_view in, std::wstring* out);
TrimPositions trimWhitespace(std::string_view in, std::string* out);

// Drops white space at both ends, turns every inner run of white space into
// one space and removes a run that holds a line break entirely.
std::string collapseWhitespace(std::string_view in);
std::wstring collapseWhitespace(std::wstring_view in);

// Every "\n" becomes "\r\n"; a "\r" already in front of it is kept.
std::string replaceLfByCrLf(std::string_view in);

} // namespace base

#endif // BASE_STRINGS_STRING_UTIL_H
