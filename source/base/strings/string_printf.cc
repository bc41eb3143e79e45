#include "base/strings/string_printf.h"

#include <cstdio>
#include <cwchar>

namespace base {

namespace {

// vswprintf() cannot measure; the wide form grows its buffer up to this size
// before it gives up. Log lines and command lines stay far below it.
constexpr size_t kMaxWideLength = 1024 * 1024;
constexpr size_t kInitialWideLength = 256;

} // namespace

std::string stringPrintfV(const char* format, va_list args)
{
    va_list measure_args;
    va_copy(measure_args, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure_args);
    va_end(measure_args);
    if (length <= 0)
        return std::string();

    std::string result(static_cast<size_t>(length), '\0');
    va_list format_args;
    va_copy(format_args, args);
    const int written = std::vsnprintf(result.data(), result.size() + 1, format, format_args);
    va_end(format_args);
    if (written < 0 || written > length)
        return std::string();
    result.resize(static_cast<size_t>(written));
    return result;
}

std::wstring stringPrintfV(const wchar_t* format, va_list args)
{
    std::wstring buffer(kInitialWideLength, L'\0');
    for (;;)
    {
        va_list format_args;
        va_copy(format_args, args);
        const int written = std::vswprintf(buffer.data(), buffer.size() + 1, format, format_args);
        va_end(format_args);
        if (written >= 0)
        {
            buffer.resize(static_cast<size_t>(written));
            return buffer;
        }
        // -1 means either "too small" or a real formatting error; only growth
        // tells them apart.
        if (buffer.size() >= kMaxWideLength)
            return std::wstring();
        buffer.resize(buffer.size() * 4);
    }
}

std::string stringPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string result = stringPrintfV(format, args);
    va_end(args);
    return result;
}

std::wstring stringPrintf(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring result = stringPrintfV(format, args);
    va_end(args);
    return result;
}

} // namespace base
