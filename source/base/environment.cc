#include "base/environment.h"

#include <cstdlib>
#include <cstring>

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

constexpr char kDisplayEntryPrefix[] = "DISPLAY=";
constexpr size_t kDisplayEntryPrefixLength = sizeof(kDisplayEntryPrefix) - 1;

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

const char* displayVariable()
{
    // Where the entry was found last: the environment's array, the place in it, the entry. The C
    // library's setenv, putenv and unsetenv change what that place holds whenever they change the
    // variable or move it (a new value is a new entry, an unset moves the later entries down and
    // leaves terminators behind, a new variable at the end keeps the array or moves it), and never
    // shrink an array; so while the place holds the same entry, getenv would answer with it.
    thread_local char** cached_environ = nullptr;
    thread_local size_t cached_index = 0;
    thread_local const char* cached_entry = nullptr;

    char** const entries = environ;
    if (entries && entries == cached_environ && entries[cached_index] == cached_entry &&
        std::strncmp(cached_entry, kDisplayEntryPrefix, kDisplayEntryPrefixLength) == 0)
    {
        return cached_entry + kDisplayEntryPrefixLength;
    }

    cached_environ = nullptr;
    if (!entries)
        return nullptr;
    for (size_t index = 0; entries[index]; ++index)
    {
        if (std::strncmp(entries[index], kDisplayEntryPrefix, kDisplayEntryPrefixLength) == 0)
        {
            cached_environ = entries;
            cached_index = index;
            cached_entry = entries[index];
            return cached_entry + kDisplayEntryPrefixLength;
        }
    }
    return nullptr;
}

} // namespace base
