/*
 * Starts the agent program with a token that decides its user and session. create() refuses
 * Wayland-only sessions, picks the program and leaves the launch to startAgentProcess(), which is
 * given createSessionToken() as the way to obtain the token. userIdForSession() hands over the
 * same function, so its answer rests on the same choice of user as a real start.
 */
#include "host/desktop_session_process.h"

#include "base/logging.h"
#include "base/win/access_token_win.h"
#include "base/win/scoped_impersonator.h"
#include "host/session_process_util.h"

namespace host {

namespace {

constexpr char kFileName[] = "Dorsk";

// A function-local static is constructed on first use, so no order of static initialization
// matters. The reference is writable: setFilePathForTesting() assigns through it and create()
// reads it.
std::filesystem::path& programForTesting()
{
    static std::filesystem::path program;
    return program;
}

// The rights cover the steps below and the start itself: placing a token in a session needs
// TOKEN_ADJUST_SESSIONID, and giving it to a new process needs TOKEN_ASSIGN_PRIMARY.
constexpr uint32_t kSessionTokenAccess =
    base::win::TOKEN_ADJUST_SESSIONID | base::win::TOKEN_ADJUST_DEFAULT | base::win::TOKEN_QUERY |
    base::win::TOKEN_DUPLICATE | base::win::TOKEN_ASSIGN_PRIMARY;

// As a service: the token of the user logged on to |session_id|, placed in that session and
// allowed to drive its user interface. As a process: a copy of the service's own token.
bool createSessionToken(uint32_t session_id, base::win::ScopedHandle* token)
{
    // Built up locally and moved to |token| only at the end, so a failure at any step leaves the
    // caller's handle as it was. In process mode this first copy is the result, and |session_id|
    // plays no part.
    base::win::ScopedHandle session_token;
    if (!copyProcessToken(kSessionTokenAccess, &session_token))
    {
        LOG(WARNING) << "copyProcessToken failed";
        return false;
    }

    base::win::ScopedHandle privileged_token;
    if (!createPrivilegedToken(&privileged_token))
    {
        LOG(WARNING) << "createPrivilegedToken failed";
        return false;
    }

    // Has to be in place before the user's token is requested: WTSQueryUserToken is reserved for
    // highly privileged callers. The object is declared at function level so that it also spans
    // the steps after that request.
    base::win::ScopedImpersonator impersonator;
    if (!impersonator.loggedOnUser(privileged_token))
    {
        LOG(WARNING) << "Failed to impersonate thread";
        return false;
    }

    if (!isProcessMode())
    {
        // The agent works on the user's screen, so it runs as that user, not as the service.
        base::win::ScopedHandle user_token;
        if (!base::win::wtsQueryUserToken(session_id, &user_token))
        {
            PLOG(WARNING) << "WTSQueryUserToken failed";
            return false;
        }
        // Replaces the copy of the service's token with one of the user's. It must be a primary
        // token, since a process cannot be started with an impersonation token.
        if (!base::win::duplicateTokenEx(user_token, kSessionTokenAccess,
                                         base::win::SecurityImpersonation, base::win::TokenPrimary,
                                         &session_token))
        {
            PLOG(WARNING) << "DuplicateTokenEx failed";
            return false;
        }

        if (!base::win::setTokenInformation(session_token, base::win::TokenSessionId, session_id))
        {
            PLOG(WARNING) << "SetTokenInformation failed";
            return false;
        }
        if (!base::win::setTokenInformation(session_token, base::win::TokenUIAccess, 1))
        {
            PLOG(WARNING) << "SetTokenInformation failed";
            return false;
        }
    }

    *token = std::move(session_token);
    return true;
}

} // namespace

DesktopSessionProcess::DesktopSessionProcess(base::win::ScopedHandle process, pid_t process_id,
                                             uid_t user_id)
    : process_(std::move(process)), process_id_(process_id), user_id_(user_id)
{
    LOG(INFO) << "Ctor";
}

DesktopSessionProcess::~DesktopSessionProcess() = default;

// static
std::unique_ptr<DesktopSessionProcess> DesktopSessionProcess::create(uint32_t session_id,
                                                                     const std::wstring& channel_id)
{
    // Checked before any token is made or process started, so a refusal leaves nothing to undo.
    if (isWaylandOnlySession(session_id))
    {
        LOG(ERROR) << "Session " << session_id
                   << " shows only a Wayland display: the desktop agent is not started (only X"
                      " sessions can be shown and controlled)";
        return nullptr;
    }

    // An empty path means that no test program is set; filePath() is worked out only in that case.
    const std::filesystem::path& program_for_testing = programForTesting();
    std::optional<AgentProcessInfo> process = startAgentProcess(
        session_id, channel_id, program_for_testing.empty() ? filePath() : program_for_testing,
        &createSessionToken);
    if (!process)
        return nullptr;
    // The constructor is private, so std::make_unique cannot reach it. The process handle moves
    // into the new object, which owns it from here on.
    return std::unique_ptr<DesktopSessionProcess>(new DesktopSessionProcess(
        std::move(process->process), process->process_id, process->user_id));
}

// static
std::filesystem::path DesktopSessionProcess::filePath()
{
    return agentFilePath(kFileName);
}

// static
void DesktopSessionProcess::setFilePathForTesting(const std::filesystem::path& program)
{
    programForTesting() = program;
}

// static
std::optional<uint32_t> DesktopSessionProcess::userIdForSession(uint32_t session_id)
{
    return agentUserId(session_id, &createSessionToken);
}

} // namespace host
