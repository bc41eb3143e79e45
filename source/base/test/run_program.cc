/*
 * Runs a program to its end or its timeout through Process::run and hands back its wait status and
 * merged output. The child's environment is built as a map first, so that a caller's value
 * replaces an inherited one instead of standing beside it.
 */
#include "base/test/run_program.h"

#include <limits>
#include <map>

#include "base/process.h"

extern char** environ;

namespace base::test {

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         std::chrono::milliseconds timeout)
{
    ProgramResult result;
    // Status stays nullopt and output empty; argv.front() below relies on there being an element.
    if (argv.empty())
        return result;

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry)
    {
        std::string text(*entry);
        // Split at the first '=', so "A=b=c" gives the name A and the value "b=c".
        size_t equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment)
        variables[name] = value;

    ProcessOptions options;
    options.argv = argv;
    options.environment.emplace();
    for (const auto& [name, value] : variables)
        options.environment->emplace_back(name).append("=").append(value);
    options.output = ProcessStream::CAPTURE;
    options.error = ProcessStream::TO_OUTPUT;
    // A test reads all that its program says.
    options.output_limit = std::numeric_limits<size_t>::max();

    ProcessFailure failure;
    std::optional<ProcessResult> run = Process::run(options, timeout, &failure);
    if (!run)
    {
        result.output = "cannot start " + argv.front() + ": " + failure.text();
        return result;
    }
    result.output = std::move(run->output);
    // After a timeout the output read so far is kept, but status stays nullopt.
    if (!run->timed_out)
        result.status = run->status;
    return result;
}

} // namespace base::test
