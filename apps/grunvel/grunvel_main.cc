// Grunvel: the host's service and process. Everything happens in the host library.

#include "base/strings/unicode.h"
#include "host/service_main.h"

#include <string>
#include <vector>

int main(int argc, char* argv[])
{
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(base::wideFromUtf8(argv[i]));

    std::vector<wchar_t*> wide_argv;
    wide_argv.reserve(arguments.size() + 1);
    for (std::wstring& argument : arguments)
        wide_argv.push_back(argument.data());
    wide_argv.push_back(nullptr);

    return host::hostServiceMain(argc, wide_argv.data());
}
