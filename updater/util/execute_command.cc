/*
 * Runs a program through base::Process without a shell and turns the outcome into text: the fixed
 * prefix, with or without the exit code, or nothing after a logged failure to start.
 */
#include "updater/util/execute_command.h"

#include "base/process.h"
#include "updater/util/logger.h"

namespace updater::util {

namespace {

constexpr char kResultPrefix[] = "Command executed with exit code: ";

} // namespace

std::string executeCommand(const std::string& command, bool read_exit_code,
                           const std::vector<std::string>& args)
{
    base::ProcessOptions options;
    // The command is also argv[0], so the caller's arguments begin at argv[1].
    options.argv = {command};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.search_path = true;
    // The program sees the standard streams and nothing else of ours.
    options.input = base::ProcessStream::INHERIT;
    base::ProcessFailure failure;
    const std::optional<base::ProcessResult> result =
        base::Process::run(options, base::Process::kNoTimeLimit, &failure);
    if (!result)
    {
        Logger::log("Failed to execute command: " + std::to_string(failure.error));
        return std::string();
    }
    // Reached only after a successful run; a nonzero exit code is not logged as a failure.
    if (!read_exit_code)
        return kResultPrefix;
    return kResultPrefix + std::to_string(result->shellCode());
}

} // namespace updater::util
