#include "base/test/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

extern char** environ;

namespace base::test {

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         std::chrono::milliseconds timeout)
{
    ProgramResult result;
    if (argv.empty())
        return result;

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry)
    {
        std::string text(*entry);
        size_t equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment)
        variables[name] = value;

    std::vector<std::string> env_texts;
    for (const auto& [name, value] : variables)
        env_texts.push_back(name + "=" + value);
    std::vector<char*> env_pointers;
    for (std::string& text : env_texts)
        env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);

    std::vector<char*> arg_pointers;
    for (const std::string& arg : argv)
        arg_pointers.push_back(const_cast<char*>(arg.c_str()));
    arg_pointers.push_back(nullptr);

    int output_pipe[2];
    if (::pipe2(output_pipe, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Only the standard descriptors go to the program, none of the test's.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    pid_t pid = -1;
    int spawned = posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                              env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output_pipe[1]);
    if (spawned != 0)
    {
        ::close(output_pipe[0]);
        result.output = "posix_spawn failed";
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            timed_out = true;
            break;
        }
        pollfd entry{output_pipe[0], POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[4096];
        ssize_t got = ::read(output_pipe[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(output_pipe[0]);

    if (timed_out)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    if (!timed_out)
        result.status = status;
    return result;
}

} // namespace base::test
