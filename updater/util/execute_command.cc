#include "updater/util/execute_command.h"

#include "updater/util/logger.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace updater::util {

namespace {

constexpr char kResultPrefix[] = "Command executed with exit code: ";
// The shell's convention for a program ended by a signal.
constexpr int kSignalExitBase = 128;

} // namespace

std::string executeCommand(const std::string& command, bool read_exit_code,
                           const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The program sees the standard streams and nothing else of ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
    {
        Logger::log("Failed to execute command: " + std::to_string(result));
        return std::string();
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    if (!read_exit_code)
        return kResultPrefix;
    const int exit_code =
        WIFEXITED(status) ? WEXITSTATUS(status) : kSignalExitBase + WTERMSIG(status);
    return kResultPrefix + std::to_string(exit_code);
}

} // namespace updater::util
