#include "base/test/x_server_stand_in.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/logging.h"

namespace base::test {

namespace {

constexpr char kShell[] = "/bin/sh";
// Waits until it is ended, and takes its sleep with it.
constexpr char kWaitingScript[] = "trap 'kill $!; exit 0' TERM; sleep 600 & wait";
// A shell whose effective uid differs from its real one drops it unless it is told not to.
constexpr char kKeepPrivileges[] = "-p";
// How long the launcher may take to run the shell: 5 s.
constexpr int kExecPolls = 500;
constexpr useconds_t kExecPollMicroseconds = 10000;

} // namespace

std::string stageShellAs(const std::string& folder, const std::string& name)
{
    const std::filesystem::path copy = std::filesystem::path(folder) / name;
    std::error_code error;
    std::filesystem::copy_file(std::filesystem::canonical(kShell, error), copy, error);
    if (error || ::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), 0755) != 0)
    {
        LOG(ERROR) << "Unable to stage the shell as " << copy.string() << ": " << error.message();
        return std::string();
    }
    return copy.string();
}

std::unique_ptr<TestProcess> startStandIn(const std::vector<std::string>& launcher,
                                          const std::string& shell,
                                          const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {shell, kKeepPrivileges, "-c", kWaitingScript});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::unique_ptr<TestProcess> process = TestProcess::start(argv);
    if (!process)
        return nullptr;

    // Until the launcher has run the shell, the process is the launcher.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::canonical(shell, error);
    const std::string exe = "/proc/" + std::to_string(process->pid()) + "/exe";
    for (int attempt = 0; attempt < kExecPolls; ++attempt)
    {
        if (std::filesystem::read_symlink(exe, error) == program)
            return process;
        ::usleep(kExecPollMicroseconds);
    }
    LOG(ERROR) << "The stand-in did not run " << shell;
    return nullptr;
}

} // namespace base::test
