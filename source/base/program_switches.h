#ifndef BASE_PROGRAM_SWITCHES_H
#define BASE_PROGRAM_SWITCHES_H

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// The checks every program makes of its own switches before it starts its work: a switch it
// does not take is named, and --help prints what it does take.

namespace base {

class CommandLine;

// Exit codes shared by the programs: a failed job, and a command line the program does not take.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The first switch of |command_line| (lower-case name, no prefix) that is not in |known|; empty
// when all are known.
std::wstring unknownSwitch(const CommandLine& command_line,
                           std::initializer_list<std::wstring_view> known);

// With "help": |usage| on standard output, answers 0. With a switch not in |known| (--help is
// always known): "<program>: unknown switch --<name> (--help lists the switches)" on standard
// error, answers kExitUsage. Otherwise nothing: the program goes on.
std::optional<int> checkProgramSwitches(const CommandLine& command_line, std::string_view program,
                                        std::initializer_list<std::wstring_view> known,
                                        std::string_view usage);

// "<program>: <what>: <why>" on standard error, its one line there; the log file gets it as an
// ERROR record. Answers kExitFailure.
int reportProgramFailure(std::string_view program, std::string_view what, std::string_view why);

} // namespace base

#endif // BASE_PROGRAM_SWITCHES_H
