#include "base/win/user_process_win.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/system_error.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/win/session_environment_win.h"

namespace base::win {

namespace {

// A program of a high priority class runs at this nice value, as an interactive application
// started by the service always has.
constexpr int kHighPriorityNice = -10;
// The search path of a program started in a user's session.
constexpr char kUserPath[] = "/usr/local/bin:/usr/bin:/bin";

bool fail(int error)
{
    setSystemError(static_cast<uint32_t>(error));
    return false;
}

std::vector<char*> pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (const std::string& text : texts)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

// The program runs on by itself; only its exit status must be collected so that it does not
// stay behind as a zombie.
void reapInBackground(pid_t pid)
{
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {}
    }).detach();
}

// Every descriptor from 3 up is closed when the program is executed.
void closeOtherDescriptorsOnExec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

} // namespace

bool createEnvironmentBlock(HANDLE token, EnvironmentBlock* block)
{
    TokenIdentity identity;
    if (!getTokenIdentity(token, &identity))
        return false;

    long buffer_size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(buffer_size > 0 ? static_cast<size_t>(buffer_size) : 16384);
    passwd entry;
    passwd* user = nullptr;
    int result;
    while ((result = ::getpwuid_r(identity.uid, &entry, buffer.data(), buffer.size(), &user)) ==
           ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!user)
        return fail(result != 0 ? result : ENOENT);

    block->entries = {
        std::string("HOME=") + user->pw_dir,     std::string("USER=") + user->pw_name,
        std::string("LOGNAME=") + user->pw_name, std::string("SHELL=") + user->pw_shell,
        std::string("PATH=") + kUserPath,
    };
    LoginSession session;
    if (queryLoginSession(identity.session_id, &session))
    {
        for (std::string& variable : sessionEnvironment(session, xauthorityCopyFolder()).entries())
            block->entries.push_back(std::move(variable));
    }
    return true;
}

bool createProcessAsUser(HANDLE token, const std::string& program,
                         const std::vector<std::string>& argv, const EnvironmentBlock* environment,
                         const std::string& current_directory, uint32_t creation_flags,
                         ProcessInformation* information)
{
    TokenIdentity identity;
    if (!getTokenIdentity(token, &identity))
        return false;

    // Everything the child needs is made before the fork: after it only system calls are safe.
    std::vector<char*> args = pointers(argv);
    std::vector<char*> entries =
        environment ? pointers(environment->entries) : std::vector<char*>();
    char* const* envp = environment ? entries.data() : environ;
    const bool high_priority = (creation_flags & HIGH_PRIORITY_CLASS) != 0;
    // A process that already is the token's user (a host run by that user as a plain process)
    // starts the program as it is: changing its groups or ids would need privileges it lacks.
    const bool same_identity = identity.uid == ::getuid() && identity.uid == ::geteuid() &&
                               identity.gid == ::getgid() && identity.gid == ::getegid();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail(errno);

    const pid_t pid = ::fork();
    if (pid < 0)
    {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(error);
    }

    if (pid == 0)
    {
        ::setsid();
        if (high_priority)
            ::setpriority(PRIO_PROCESS, 0, kHighPriorityNice);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0)
        {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
            if (null_fd > STDERR_FILENO)
                ::close(null_fd);
        }
        if ((same_identity || (::setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
                               ::setgid(identity.gid) == 0 && ::setuid(identity.uid) == 0)) &&
            (current_directory.empty() || ::chdir(current_directory.c_str()) == 0))
        {
            closeOtherDescriptorsOnExec();
            ::execve(program.c_str(), args.data(), envp);
        }
        const int error = errno;
        ssize_t ignored = ::write(report[1], &error, sizeof(error));
        (void)ignored;
        ::_exit(127);
    }

    ::close(report[1]);
    int error = 0;
    ssize_t received;
    do
    {
        received = ::read(report[0], &error, sizeof(error));
    } while (received < 0 && errno == EINTR);
    ::close(report[0]);

    if (received == static_cast<ssize_t>(sizeof(error)))
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {}
        return fail(error);
    }

    // Taken before the reaper can release the id, so it names this process or none.
    const int process_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    reapInBackground(pid);

    information->process.reset(process_fd >= 0 ? process_fd : kInvalidHandle);
    information->process_id = pid;
    return true;
}

} // namespace base::win
