#ifndef UPDATER_UTIL_EXECUTE_COMMAND_H
#define UPDATER_UTIL_EXECUTE_COMMAND_H

#include <string>
#include <vector>

namespace updater::util {

// Runs |command| (looked up in PATH when it has no separator) with |args|, each one argument
// exactly as given (no shell), in the caller's folder and environment, and waits for it to end.
// Answers "Command executed with exit code: " followed, when |read_exit_code| is set, by the
// exit code (128 plus the signal number for a program ended by a signal). A program that cannot
// be started is logged and answers the empty text.
std::string executeCommand(const std::string& command, bool read_exit_code,
                           const std::vector<std::string>& args = {});

} // namespace updater::util

#endif // UPDATER_UTIL_EXECUTE_COMMAND_H
