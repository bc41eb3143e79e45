#ifndef BASE_STRINGS_STRING_PRINTF_H
#define BASE_STRINGS_STRING_PRINTF_H

#include <cstdarg>
#include <string>

namespace base {

// printf-style formatting into a string; a formatting error gives an empty
// string. In the wide form "%ls" is a wide string and "%s" a narrow one.
std::string stringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring stringPrintf(const wchar_t* format, ...);

std::string stringPrintfV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::wstring stringPrintfV(const wchar_t* format, va_list args);

} // namespace base

#endif // BASE_STRINGS_STRING_PRINTF_H
