#include "base/location.h"

#include <cstdio>
#include <cstring>

namespace base {

Location::Location() = default;

Location::Location(const char* function_name, const char* file_name, int line_number,
                   const void* program_counter)
    : function_name_(function_name),
      file_name_(file_name),
      line_number_(line_number),
      program_counter_(program_counter)
{
}

// static
__attribute__((noinline)) Location Location::createFromHere(
    const char* function_name, const char* file_name, int line_number)
{
    return Location(function_name, file_name, line_number, __builtin_return_address(0));
}

std::string Location::toString() const
{
    if (function_name_ && file_name_)
    {
        const char* base_name = file_name_;
        for (const char* p = file_name_; *p; ++p)
        {
            if (*p == '/' || *p == '\\')
                base_name = p + 1;
        }
        return std::string(function_name_) + '@' + base_name + ':' + std::to_string(line_number_);
    }

    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "pc:%p", program_counter_);
    return buffer;
}

} // namespace base
