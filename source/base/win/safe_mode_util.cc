#include "base/win/safe_mode_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/system_error.h"
#include "base/win/power_backend_win.h"
#include "base/win/registry.h"
#include "base/win/registry_store.h"

extern char** environ;

namespace base::win {

namespace {

constexpr char kBootEditorName[] = "bcdedit";
constexpr std::chrono::milliseconds kBootEditorTimeout{15000};
constexpr wchar_t kSafeBootNetworkKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\";
constexpr wchar_t kSafeBootServiceValue[] = L"Service";
// KEY_READ | KEY_WRITE.
constexpr REGSAM kSafeBootKeyAccess = 0x2001F;

constexpr useconds_t kWaitPollMicroseconds = 10000;

std::mutex g_editor_lock;
std::filesystem::path g_editor_for_testing;
std::chrono::milliseconds g_timeout_for_testing{0};

void bootEditor(std::filesystem::path* path, std::chrono::milliseconds* timeout)
{
    {
        std::lock_guard lock(g_editor_lock);
        if (!g_editor_for_testing.empty())
        {
            *path = g_editor_for_testing;
            *timeout = g_timeout_for_testing;
            return;
        }
    }
    std::error_code error;
    *path = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / kBootEditorName;
    *timeout = kBootEditorTimeout;
}

// Starts |argv| by its absolute path (no shell, no search path) with the caller's environment,
// standard input from /dev/null. Answers the pid, or -1 with errno set.
pid_t startProcess(const std::vector<std::string>& argv)
{
    if (argv.empty() || !std::filesystem::path(argv[0]).is_absolute())
    {
        setSystemError(EINVAL);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int result = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
    {
        setSystemError(static_cast<uint32_t>(result));
        return -1;
    }
    return pid;
}

enum class WaitResult
{
    EXITED,
    TIMED_OUT,
    FAILED
};

// Waits for |pid| at most |timeout|; on EXITED |exit_code| holds its code (128 + the signal for a
// process a signal ended). A process still running after the wait is killed and reaped.
WaitResult waitForProcess(pid_t pid, std::chrono::milliseconds timeout, int* exit_code)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
    {
        // A kernel without process descriptors: look every few milliseconds.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        pid_t result;
        while ((result = ::waitpid(pid, &status, WNOHANG)) == 0)
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                return WaitResult::TIMED_OUT;
            }
            ::usleep(kWaitPollMicroseconds);
        }
        if (result != pid)
            return WaitResult::FAILED;
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return WaitResult::EXITED;
    }

    {
        pollfd fd = {pidfd, POLLIN, 0};
        int ready;
        do
        {
            ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready == 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return WaitResult::TIMED_OUT;
        }
    }

    int status = 0;
    pid_t result;
    do
    {
        result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result != pid)
        return WaitResult::FAILED;
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return WaitResult::EXITED;
}

} // namespace

// static
bool SafeModeUtil::setSafeMode(bool enable)
{
    std::filesystem::path editor;
    std::chrono::milliseconds timeout;
    bootEditor(&editor, &timeout);

    // Where a boot loader takes a one-shot entry, it is asked first: without one there is no safe
    // mode to boot into, and nothing else is changed.
    if (enable && !setSafeModeBootEntry(true))
    {
        LOG(WARNING) << "No boot loader entry starts the computer in safe mode";
        return false;
    }

    std::vector<std::string> argv = {editor.string()};
    if (enable)
        argv.insert(argv.end(), {"/set", "safeboot", "network"});
    else
        argv.insert(argv.end(), {"/deletevalue", "safeboot"});

    const pid_t pid = startProcess(argv);
    if (pid < 0)
    {
        PLOG(WARNING) << "CreateProcessW failed";
        return false;
    }

    int exit_code = 0;
    switch (waitForProcess(pid, timeout, &exit_code))
    {
        case WaitResult::EXITED:
            if (exit_code != 0)
            {
                LOG(WARNING) << "Process ended with exit code: " << exit_code;
                return false;
            }
            if (!enable && !setSafeModeBootEntry(false))
            {
                LOG(WARNING) << "The boot loader's safe-mode entry is still asked for";
                return false;
            }
            return true;
        case WaitResult::TIMED_OUT:
            LOG(WARNING) << "Process did not complete its work within the specified time";
            return false;
        case WaitResult::FAILED:
            break;
    }
    LOG(WARNING) << "An error occurred while waiting for the process to complete: " << errno;
    return false;
}

// static
bool SafeModeUtil::setSafeModeService(std::wstring_view service_name, bool enable)
{
    // A name that would reach another key is no service name.
    if (service_name.empty() || service_name.find(L'\\') != std::wstring_view::npos)
    {
        LOG(WARNING) << "Invalid service name: " << std::wstring(service_name);
        return false;
    }
    const std::wstring key_name = std::wstring(kSafeBootNetworkKey) + std::wstring(service_name);

    if (enable)
    {
        RegistryKey key;
        int32_t status = key.create(HKEY_LOCAL_MACHINE, key_name, kSafeBootKeyAccess);
        if (status != kErrorSuccess)
        {
            LOG(WARNING) << "create failed: " << systemErrorText(errnoFromRegistryError(status));
            return false;
        }
        status = key.writeValue(L"", kSafeBootServiceValue);
        if (status != kErrorSuccess)
        {
            LOG(WARNING) << "writeValue failed: "
                         << systemErrorText(errnoFromRegistryError(status));
            return false;
        }
        return true;
    }

    const int32_t status = deleteRegistryTree(HKEY_LOCAL_MACHINE, key_name);
    if (status != kErrorSuccess && status != kErrorFileNotFound)
    {
        LOG(WARNING) << "RegDeleteTreeW failed: "
                     << systemErrorText(errnoFromRegistryError(status));
        return false;
    }
    return true;
}

// static
void SafeModeUtil::setBootEditorForTesting(const std::filesystem::path& path,
                                           std::chrono::milliseconds timeout)
{
    std::lock_guard lock(g_editor_lock);
    g_editor_for_testing = path;
    g_timeout_for_testing = timeout;
}

} // namespace base::win
