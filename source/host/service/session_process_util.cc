#include "host/service/session_process_util.h"

#include "base/command_line.h"
#include "base/files/base_paths.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/win/session_environment_win.h"
#include "base/win/user_process_win.h"
#include "base/wayland/compositor_interfaces.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace host {

namespace {

// The product's machine-wide settings that an agent needs to meet the service (the pipe folder
// and the installation root) and to keep its logs where the service keeps its own. Machine-wide
// variables reach every new environment, so they follow the service into the agent's.
constexpr const char* kInheritedVariables[] = {
    "ORVINTA_ROOT",
    "ORVINTA_IPC_DIR",
    "TMPDIR",
    "VELMORA_PYX_LOGS",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized build's agents run under the settings its service was given, so that what the
    // tests ask of the sanitizers holds for every program.
    "ASAN_OPTIONS",
    "LSAN_OPTIONS",
    "UBSAN_OPTIONS",
    "TSAN_OPTIONS",
#endif
};

void addInheritedVariables(base::win::EnvironmentBlock* block)
{
    for (const char* name : kInheritedVariables)
    {
        if (const char* value = std::getenv(name))
            block->entries.push_back(std::string(name) + "=" + value);
    }
}

bool startProcessWithToken(base::win::HANDLE token, const base::CommandLine& command_line,
                           AgentProcessInfo* process)
{
    base::win::EnvironmentBlock environment;
    if (!base::win::createEnvironmentBlock(token, &environment))
    {
        PLOG(WARNING) << "CreateEnvironmentBlock failed";
        return false;
    }
    addInheritedVariables(&environment);

    const std::filesystem::path program = command_line.program();
    if (!isTrustedAgentProgram(program))
    {
        base::setSystemError(EACCES);
        PLOG(WARNING) << "CreateProcessAsUserW failed";
        return false;
    }

    std::vector<std::string> argv;
    for (const std::wstring& argument : command_line.argv())
        argv.push_back(base::utf8FromWide(argument));

    base::win::ProcessInformation information;
    if (!base::win::createProcessAsUser(
            token, program.string(), argv, &environment, std::string(),
            base::win::CREATE_UNICODE_ENVIRONMENT | base::win::HIGH_PRIORITY_CLASS, &information))
    {
        PLOG(WARNING) << "CreateProcessAsUserW failed";
        return false;
    }

    base::win::TokenIdentity identity;
    base::win::getTokenIdentity(token, &identity);

    process->process = std::move(information.process);
    process->process_id = information.process_id;
    process->user_id = identity.uid;
    return true;
}

// Refuses the sessions no agent may be started in.
bool isAgentSession(uint32_t session_id)
{
    if (session_id == base::win::kInvalidSessionId)
    {
        LOG(WARNING) << "An attempt to start a process in an INVALID session";
        return false;
    }
    if (session_id == base::win::kServicesSessionId)
    {
        LOG(WARNING) << "An attempt to start a process in an SERVICES session";
        return false;
    }
    return true;
}

} // namespace

bool isWaylandSession(uint32_t session_id)
{
    base::win::LoginSession session;
    if (!base::win::queryLoginSession(session_id, &session))
        return false;
    const base::win::SessionEnvironment environment =
        base::win::sessionEnvironment(session, base::win::xauthorityCopyFolder());
    return environment.wayland;
}

std::optional<std::vector<std::string>> missingCompositorServicesAs(uid_t uid,
                                                                    const std::string& bus_address)
{
    std::optional<std::vector<std::string>> missing;
    auto look = [&] {
        if (::geteuid() == 0 && uid != 0)
        {
            passwd entry;
            passwd* found = nullptr;
            std::vector<char> buffer(16384);
            const gid_t gid =
                ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found
                    ? found->pw_gid
                    : static_cast<gid_t>(-1);
            // The raw calls change this thread's identity alone (the C library's wrappers would
            // change every thread's); the thread ends with it.
            if (::syscall(SYS_setresgid, -1, gid, -1) != 0 ||
                ::syscall(SYS_setresuid, -1, uid, -1) != 0)
            {
                PLOG(WARNING) << "The session bus cannot be asked as uid " << uid;
                return;
            }
        }
        missing = base::wayland::missingCompositorServices(bus_address);
    };
    std::thread thread(look);
    thread.join();
    return missing;
}

std::string waylandRefusal(uint32_t session_id)
{
    base::win::LoginSession session;
    if (!base::win::queryLoginSession(session_id, &session))
        return std::string();
    const base::win::SessionEnvironment environment =
        base::win::sessionEnvironment(session, base::win::xauthorityCopyFolder());
    if (!environment.wayland)
        return std::string();
    if (environment.bus_address.empty())
    {
        return "its desktop is a Wayland one, and it has no session bus to reach the compositor's "
               "remote-desktop and screen-cast services through";
    }
    const std::optional<std::vector<std::string>> missing =
        missingCompositorServicesAs(session.uid, environment.bus_address);
    if (!missing)
    {
        return "its desktop is a Wayland one, and its session bus (" + environment.bus_address +
               ") cannot be asked for the compositor's services";
    }
    if (!missing->empty())
        return base::wayland::refusalLine(*missing);
    return std::string();
}

bool isProcessMode()
{
    const base::CommandLine* command_line = base::CommandLine::forCurrentProcess();
    return !command_line || command_line->hasSwitch(L"process");
}

bool copyProcessToken(uint32_t access, base::win::ScopedHandle* token)
{
    base::win::ScopedHandle process_token;
    if (!base::win::openProcessToken(access | base::win::TOKEN_DUPLICATE, &process_token))
    {
        PLOG(WARNING) << "OpenProcessToken failed";
        return false;
    }

    if (!base::win::duplicateTokenEx(process_token, access, base::win::SecurityImpersonation,
                                     base::win::TokenPrimary, token))
    {
        PLOG(WARNING) << "DuplicateTokenEx failed";
        return false;
    }
    return true;
}

bool createPrivilegedToken(base::win::ScopedHandle* token)
{
    constexpr uint32_t kPrivilegedAccess = base::win::TOKEN_ADJUST_PRIVILEGES |
                                           base::win::TOKEN_QUERY | base::win::TOKEN_IMPERSONATE |
                                           base::win::TOKEN_DUPLICATE;

    base::win::ScopedHandle privileged_token;
    if (!copyProcessToken(kPrivilegedAccess, &privileged_token))
    {
        LOG(WARNING) << "copyProcessToken failed";
        return false;
    }

    uint32_t privilege = 0;
    if (!base::win::lookupPrivilegeValue(L"SeTcbPrivilege", &privilege))
    {
        PLOG(WARNING) << "LookupPrivilegeValueW failed";
        return false;
    }

    if (!base::win::adjustTokenPrivilege(privileged_token, privilege, true))
    {
        PLOG(WARNING) << "AdjustTokenPrivileges failed";
        return false;
    }

    *token = std::move(privileged_token);
    return true;
}

std::filesystem::path agentFilePath(std::string_view file_name)
{
    std::filesystem::path exec_dir;
    if (!base::BasePaths::currentExecDir(&exec_dir))
    {
        LOG(WARNING) << "currentExecDir failed";
        return std::filesystem::path();
    }
    return exec_dir / file_name;
}

bool isTrustedAgentProgram(const std::filesystem::path& program)
{
    if (::geteuid() != 0)
        return true;

    struct stat info;
    if (::lstat(program.c_str(), &info) != 0)
    {
        PLOG(WARNING) << "Agent program " << program << " cannot be read";
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        LOG(WARNING) << "Refused agent program " << program << " (uid " << info.st_uid << ", mode "
                     << std::oct << (info.st_mode & 07777) << std::dec
                     << "): it must be a file of root that only root may write";
        return false;
    }
    return true;
}

std::optional<AgentProcessInfo> startAgentProcess(uint32_t session_id,
                                                  const std::wstring& channel_id,
                                                  const std::filesystem::path& program,
                                                  SessionTokenFunction create_session_token,
                                                  const wchar_t* mode_switch)
{
    if (!isAgentSession(session_id))
        return std::nullopt;

    base::CommandLine command_line(program);
    if (isProcessMode())
        command_line.appendSwitch(L"process");
    if (mode_switch)
        command_line.appendSwitch(mode_switch);
    command_line.appendSwitch(L"channel_id", channel_id);

    base::win::ScopedHandle token;
    if (!create_session_token(session_id, &token))
    {
        LOG(WARNING) << "createSessionToken failed";
        return std::nullopt;
    }

    AgentProcessInfo process;
    if (!startProcessWithToken(token, command_line, &process))
    {
        LOG(WARNING) << "startProcessWithToken failed";
        return std::nullopt;
    }

    LOG(INFO) << "Started " << base::utf8FromWide(command_line.commandLineString()) << " (pid "
              << process.process_id << ", uid " << process.user_id << ")";
    return process;
}

std::optional<uint32_t> agentUserId(uint32_t session_id, SessionTokenFunction create_session_token)
{
    if (!isAgentSession(session_id))
        return std::nullopt;

    base::win::ScopedHandle token;
    if (!create_session_token(session_id, &token))
    {
        LOG(WARNING) << "createSessionToken failed";
        return std::nullopt;
    }

    base::win::TokenIdentity identity;
    if (!base::win::getTokenIdentity(token, &identity))
    {
        PLOG(WARNING) << "GetTokenInformation failed";
        return std::nullopt;
    }
    return identity.uid;
}

} // namespace host
