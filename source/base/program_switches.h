#ifndef BASE_PROGRAM_SWITCHES_H
#define BASE_PROGRAM_SWITCHES_H

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// The checks every program makes of its own switches before it starts its work, and before it
// logs anything: -h and --help print what it takes, --version one line with the build's version,
// a switch it does not take is named on one line.

namespace base {

class CommandLine;

// Exit codes shared by the programs: a failed job, and a command line the program does not take.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The first switch of |command_line| (lower-case name, no prefix) that is not in |known|; empty
// when all are known.
std::wstring unknownSwitch(const CommandLine& command_line,
                           std::initializer_list<std::wstring_view> known);

// With "help" or "h": |usage| on standard output, answers 0. With "version": the version line,
// answers 0. With a switch not in |known| (those three are always known): "<program>: unknown
// switch --<name> (--help lists the switches)" on standard error, answers kExitUsage. Otherwise
// nothing: the program goes on.
std::optional<int> checkProgramSwitches(const CommandLine& command_line, std::string_view program,
                                        std::initializer_list<std::wstring_view> known,
                                        std::string_view usage);

// The same for a program that reads its arguments itself, one |argument| at a time: "-h" and
// "--help" print |usage|, "--version" the version line, each answering 0; any other argument
// gets nothing, for the program to read.
std::optional<int> answerCommonArgument(std::string_view argument, std::string_view program,
                                        std::string_view usage);

// "<program> <version>" and a line feed on standard output.
void printProgramVersion(std::string_view program);

// "<program>: unknown <kind> <argument> (--help lists them)" on standard error; answers
// kExitUsage.
int reportUnknownArgument(std::string_view program, std::string_view kind,
                          std::string_view argument);

// "<program>: <what>: <why>" on standard error, its one line there; the log file gets it as an
// ERROR record. Answers kExitFailure.
int reportProgramFailure(std::string_view program, std::string_view what, std::string_view why);

} // namespace base

#endif // BASE_PROGRAM_SWITCHES_H
