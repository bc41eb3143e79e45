/*
 * Builds the environment for a program that is to run as a token's user, and starts such a
 * program. Both jobs begin with the identity read from the token: its user id selects the entry in
 * the user database, and its user and groups become those of the new process. An EnvironmentBlock
 * filled by the first job can be handed to the second, which lets go of the process once its
 * descriptor and id are passed to the caller.
 */
#include "base/win/user_process_win.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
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

} // namespace

namespace {

// The user database's part of the environment of |uid|'s programs.
bool userEntries(uid_t uid, EnvironmentBlock* block)
{
    // sysconf answers -1 when the system names no size; the first try then uses 16384 bytes.
    long buffer_size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(buffer_size > 0 ? static_cast<size_t>(buffer_size) : 16384);
    passwd entry;
    passwd* user = nullptr;
    int result;
    // ERANGE means the entry's strings did not fit, so the buffer doubles (16384, 32768, ...)
    // until they do.
    while ((result = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // A user that does not exist gives result 0 with |user| null, hence the separate ENOENT.
    if (!user)
        return failWithSystemError(result != 0 ? result : ENOENT);

    // The assignment replaces what the block held, so it must come before the session's variables
    // are appended.
    block->entries = {
        std::string("HOME=") + user->pw_dir,     std::string("USER=") + user->pw_name,
        std::string("LOGNAME=") + user->pw_name, std::string("SHELL=") + user->pw_shell,
        std::string("PATH=") + kUserPath,
    };
    return true;
}

} // namespace

bool createEnvironmentBlock(HANDLE token, EnvironmentBlock* block)
{
    TokenIdentity identity;
    if (!getTokenIdentity(token, &identity))
        return false;
    LoginSession session;
    SessionEnvironment session_environment;
    // A session that cannot be queried is not a failure: the program then gets a default
    // SessionEnvironment.
    if (queryLoginSession(identity.session_id, &session))
        session_environment = sessionEnvironment(session, xauthorityCopyFolder());
    return createEnvironmentBlock(token, session_environment, block);
}

bool createEnvironmentBlock(HANDLE token, const SessionEnvironment& session_environment,
                            EnvironmentBlock* block)
{
    TokenIdentity identity;
    if (!getTokenIdentity(token, &identity) || !userEntries(identity.uid, block))
        return false;
    for (std::string& variable : session_environment.entries())
        block->entries.push_back(std::move(variable));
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

    ProcessOptions options;
    options.program = program;
    options.argv = argv;
    // Null leaves the option unset, which is not the same as a block without entries.
    if (environment)
        options.environment = environment->entries;
    options.identity = ProcessIdentity{identity.uid, identity.gid, identity.groups};
    options.working_folder = current_directory;
    options.input = ProcessStream::NUL;
    options.output = ProcessStream::NUL;
    options.error = ProcessStream::NUL;
    options.new_session = true;
    if (creation_flags & HIGH_PRIORITY_CLASS)
        options.nice = kHighPriorityNice;

    std::unique_ptr<Process> process = Process::start(options);
    if (!process)
        return failWithSystemError(errno);
    // Without a pidfd the handle is kInvalidHandle and process_id alone identifies the program.
    information->process.reset(process->pidfd() >= 0 ? process->takePidfd() : kInvalidHandle);
    information->process_id = process->pid();
    process->detach();
    return true;
}

} // namespace base::win
