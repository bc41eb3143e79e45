#include "base/environment.h"

#include <cstdlib>

#include "base/strings/string_util.h"

extern char** environ;

namespace base {

namespace {

bool lookUp(const std::string& name, std::string* value)
{
    const char* found = std::getenv(name.c_str());
    if (!found)
        return false;
    if (value)
        value->assign(found);
    return true;
}

} // namespace

bool getEnvironmentVariable(std::string_view name, std::string* value)
{
    // A name with an embedded zero cannot exist in the environment.
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return false;

    const std::string exact(name);
    if (lookUp(exact, value))
        return true;

    const char first = name.front();
    if (first >= 'a' && first <= 'z')
        return lookUp(toUpperASCII(name), value);
    if (first >= 'A' && first <= 'Z')
        return lookUp(toLowerASCII(name), value);
    return false;
}

std::vector<std::pair<std::string, std::string>> environmentVariables()
{
    std::vector<std::pair<std::string, std::string>> result;
    if (!environ)
        return result;

    for (char** entry = environ; *entry; ++entry)
    {
        const std::string_view text(*entry);
        if (text.empty())
            continue;

        // A "=" in the first position is neither the separator nor part of
        // the name.
        const size_t separator = text.find('=', 1);
        if (separator == std::string_view::npos)
            continue;

        const size_t name_begin = text.front() == '=' ? 1 : 0;
        std::string_view name = text.substr(name_begin, separator - name_begin);
        std::string_view value = text.substr(separator + 1);
        if (name.starts_with("::") || value.empty())
            continue;
        result.emplace_back(std::string(name), std::string(value));
    }
    return result;
}

} // namespace base
