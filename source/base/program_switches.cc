/*
 * Answers the help and version requests on a program's command line and prints usage errors and
 * failures in one common form. checkProgramSwitches() works on a parsed CommandLine and passes
 * help and version on to answerCommonArgument(), which programs that read their own arguments can
 * call directly. An empty optional tells the caller to go on; a value is the exit code to end
 * with.
 */
#include "base/program_switches.h"

#include "base/build_version.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/unicode.h"

#include <algorithm>
#include <cstdio>

namespace base {

std::wstring unknownSwitch(const CommandLine& command_line,
                           std::initializer_list<std::wstring_view> known)
{
    for (const auto& [name, value] : command_line.switches())
    {
        // Names are compared exactly, and the first miss in the iteration order of switches() ends
        // the search.
        if (std::find(known.begin(), known.end(), name) == known.end())
            return name;
    }
    return std::wstring();
}

std::optional<int> checkProgramSwitches(const CommandLine& command_line, std::string_view program,
                                        std::initializer_list<std::wstring_view> known,
                                        std::string_view usage)
{
    // Help is tested before version, and both before unknown switches: "--help --version" prints
    // only the usage, and a misspelt switch next to --help is not reported.
    if (command_line.hasSwitch(L"help") || command_line.hasSwitch(L"h"))
        return answerCommonArgument("--help", program, usage);
    if (command_line.hasSwitch(L"version"))
        return answerCommonArgument("--version", program, usage);
    const std::wstring unknown = unknownSwitch(command_line, known);
    if (unknown.empty())
        return std::nullopt;
    std::fprintf(stderr, "%.*s: unknown switch --%s (--help lists the switches)\n",
                 static_cast<int>(program.size()), program.data(), utf8FromWide(unknown).c_str());
    return kExitUsage;
}

std::optional<int> answerCommonArgument(std::string_view argument, std::string_view program,
                                        std::string_view usage)
{
    // Only the whole argument matches: "--help=all" falls through to the empty optional, and the
    // program reads it itself.
    if (argument == "-h" || argument == "--help")
    {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (argument == "--version")
    {
        printProgramVersion(program);
        return 0;
    }
    return std::nullopt;
}

void printProgramVersion(std::string_view program)
{
    // A string_view need not end in a null character, so its length goes along through "%.*s".
    std::fprintf(stdout, "%.*s %s\n", static_cast<int>(program.size()), program.data(),
                 kBuildVersion);
    std::fflush(stdout);
}

int reportUnknownArgument(std::string_view program, std::string_view kind,
                          std::string_view argument)
{
    std::fprintf(stderr, "%.*s: unknown %.*s %.*s (--help lists them)\n",
                 static_cast<int>(program.size()), program.data(), static_cast<int>(kind.size()),
                 kind.data(), static_cast<int>(argument.size()), argument.data());
    return kExitUsage;
}

int reportProgramFailure(std::string_view program, std::string_view what, std::string_view why)
{
    // The record leaves standard error alone because the line for it is printed below, whether or
    // not ERROR logging is on.
    if (LOG_IS_ON(ERROR))
    {
        LogMessage record(__FILE__, __LINE__, __PRETTY_FUNCTION__, LOG_ERROR);
        record.leaveStandardErrorAlone();
        record.stream() << what << ": " << why;
    }
    std::fprintf(stderr, "%.*s: %.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
                 why.data());
    return kExitFailure;
}

} // namespace base
