// Grunvel: the host's service and process. Everything happens in the host library; the program
// only hands over its arguments as wide strings, as the library's entry function takes them.

#include "host/service/service_main.h"

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// |argument| decoded as UTF-8; a byte that does not decode stands for itself, so that nothing
// of the argument is lost.
std::wstring wideArgument(const char* argument)
{
    std::wstring wide;
    std::mbstate_t state{};
    const char* next = argument;
    const char* end = argument + std::char_traits<char>::length(argument);
    while (next < end)
    {
        wchar_t unit = 0;
        const size_t used = std::mbrtowc(&unit, next, static_cast<size_t>(end - next), &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0)
        {
            wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*next)));
            ++next;
            state = std::mbstate_t{};
            continue;
        }
        wide.push_back(unit);
        next += used;
    }
    return wide;
}

} // namespace

int main(int argc, char* argv[])
{
    // Arguments are UTF-8 whatever the environment's locale says.
    std::setlocale(LC_CTYPE, "C.UTF-8");

    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(wideArgument(argv[i]));

    std::vector<wchar_t*> wide_argv;
    wide_argv.reserve(arguments.size() + 1);
    for (std::wstring& argument : arguments)
        wide_argv.push_back(argument.data());
    wide_argv.push_back(nullptr);

    return host::hostServiceMain(argc, wide_argv.data());
}
