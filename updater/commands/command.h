#ifndef UPDATER_COMMANDS_COMMAND_H
#define UPDATER_COMMANDS_COMMAND_H

#include "updater/data/enums.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace updater::commands {

// A command that gives up with one of the updater's error codes; the process ends with the code.
class ErrorCodeException : public std::runtime_error
{
public:
    explicit ErrorCodeException(data::enums::ErrorCode code);

    data::enums::ErrorCode code() const { return code_; }

private:
    data::enums::ErrorCode code_;
};

// A sub-command of the updater's command line: the parser fills its option fields, then run()
// does its work. Every command may also be parsed and run on its own, in-process, from an
// argument list (parseArguments()).
class Command : public CLI::App
{
public:
    Command(std::string name, std::string help);

    virtual void run() = 0;

    // Parses |arguments| (without a program or command name) into the options; throws
    // CLI::ParseError.
    void parseArguments(std::vector<std::string> arguments);

    // Where the command's progress lines go; standard output unless set.
    void setOutput(std::ostream* output) { output_ = output; }

protected:
    // Writes |line| and CR LF; a line break inside |line| is written as CR LF too.
    void print(std::string_view line) const;

    // An option whose value is the standard Base64 of a UTF-8 text, decoded while parsing (a
    // value that does not decode is refused with a usage error).
    CLI::Option* addBase64Option(const std::string& names, std::string* target,
                                 const std::string& help);
    // The application arguments, each Base64 like the path options; "--" lets any of them begin
    // with "-".
    CLI::Option* addApplicationArguments(std::vector<std::string>* target);
    // "-c"/"--sslCertCheck": true for "true" in any letter case, false for any other text.
    CLI::Option* addSslCertCheckOption(bool* target);

    // The value of |option| when it was given.
    static std::optional<std::string> given(const CLI::Option* option, const std::string& value);

private:
    std::ostream* output_;
};

// The number of tries of a request or a file: |try_count| held to 1..10.
int32_t clampTryCount(int32_t try_count);

// The lower-case name of the platform this build runs on, as update URLs name it.
std::string platformWord();

// "null" for an empty failure message, as the progress lines show it.
std::string messageOf(const std::exception& error);

} // namespace updater::commands

#endif // UPDATER_COMMANDS_COMMAND_H
