#include "host/service/agent_launcher.h"

#include "base/logging.h"
#include "base/win/access_token_win.h"
#include "base/win/scoped_impersonator.h"

#include <array>
#include <iterator>

namespace host {

namespace {

constexpr uint32_t kSessionTokenAccess =
    base::win::TOKEN_ADJUST_SESSIONID | base::win::TOKEN_ADJUST_DEFAULT | base::win::TOKEN_QUERY |
    base::win::TOKEN_DUPLICATE | base::win::TOKEN_ASSIGN_PRIMARY;
constexpr uint32_t kUserTokenAccess = base::win::TOKEN_ADJUST_DEFAULT | base::win::TOKEN_QUERY |
                                      base::win::TOKEN_DUPLICATE | base::win::TOKEN_ASSIGN_PRIMARY;

// Makes the calling thread act as the service with the trusted-computing-base privilege, to
// make a session token with, until |impersonator| goes; |privileged_token| stays as long.
bool actPrivileged(base::win::ScopedHandle* privileged_token,
                   base::win::ScopedImpersonator* impersonator)
{
    if (!createPrivilegedToken(privileged_token))
    {
        LOG(WARNING) << "createPrivilegedToken failed";
        return false;
    }
    if (!impersonator->loggedOnUser(*privileged_token))
    {
        LOG(WARNING) << "Failed to impersonate thread";
        return false;
    }
    return true;
}

// As a service: the token of the user logged on to |session_id|, placed in that session and
// allowed to drive its user interface. As a process: a copy of the service's own token.
bool createDesktopSessionToken(uint32_t session_id, base::win::ScopedHandle* token)
{
    base::win::ScopedHandle session_token;
    if (!copyProcessToken(kSessionTokenAccess, &session_token))
    {
        LOG(WARNING) << "copyProcessToken failed";
        return false;
    }

    base::win::ScopedHandle privileged_token;
    base::win::ScopedImpersonator impersonator;
    if (!actPrivileged(&privileged_token, &impersonator))
        return false;

    if (!isProcessMode())
    {
        // The agent works on the user's screen, so it runs as that user, not as the service.
        base::win::ScopedHandle user_token;
        if (!base::win::wtsQueryUserToken(session_id, &user_token))
        {
            PLOG(WARNING) << "WTSQueryUserToken failed";
            return false;
        }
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

// As a service: the token of the user logged on to |session_id|. As a process: a copy of the
// service's own token.
bool createClipboardSessionToken(uint32_t session_id, base::win::ScopedHandle* token)
{
    if (isProcessMode())
    {
        if (!copyProcessToken(kSessionTokenAccess, token))
        {
            LOG(WARNING) << "copyProcessToken failed";
            return false;
        }
        return true;
    }

    base::win::ScopedHandle privileged_token;
    base::win::ScopedImpersonator impersonator;
    if (!actPrivileged(&privileged_token, &impersonator))
        return false;

    base::win::ScopedHandle user_token;
    if (!base::win::wtsQueryUserToken(session_id, &user_token))
    {
        PLOG(WARNING) << "WTSQueryUserToken failed";
        return false;
    }

    if (!base::win::duplicateTokenEx(user_token, kUserTokenAccess, base::win::SecurityImpersonation,
                                     base::win::TokenPrimary, token))
    {
        PLOG(WARNING) << "DuplicateTokenEx failed";
        return false;
    }
    return true;
}

// As a service: the token of the user logged on to |session_id| unless that user is root. As a
// process: a copy of the service's own token.
bool createFileSessionToken(uint32_t session_id, base::win::ScopedHandle* token)
{
    base::win::ScopedHandle user_token;
    if (!createClipboardSessionToken(session_id, &user_token))
        return false;
    if (isProcessMode())
    {
        *token = std::move(user_token);
        return true;
    }

    // A user's token here is the user's whole identity: there is no filtered half to trade for
    // a full one. What matters is that it is not the system's.
    base::win::TokenIdentity identity;
    if (!base::win::getTokenIdentity(user_token, &identity))
    {
        PLOG(WARNING) << "GetTokenInformation failed";
        return false;
    }
    if (identity.uid == 0)
    {
        LOG(WARNING) << "The user of login session " << session_id
                     << " is root; files are not served as root";
        return false;
    }
    *token = std::move(user_token);
    return true;
}

// How each kind of agent is started.
struct AgentLaunch
{
    // Beside the running program.
    const char* file_name;
    // The switch that picks the agent's mode; null: none.
    const wchar_t* mode_switch;
    SessionTokenFunction create_session_token;
    // The desktop agent shows and drives the session's desktop: on a Wayland desktop it can
    // reach only through GNOME's compositor services, it would show nothing.
    bool shows_desktop;
};

// One row per agent, in the order of AgentKind.
constexpr AgentLaunch kAgentLaunches[] = {
    {"Dorsk", nullptr, &createDesktopSessionToken, /* shows_desktop= */ true},
    {"Skevi", nullptr, &createClipboardSessionToken, /* shows_desktop= */ false},
    {"Skevi", L"files", &createFileSessionToken, /* shows_desktop= */ false},
};
constexpr size_t kAgentKindCount = std::size(kAgentLaunches);

size_t indexOf(AgentKind kind)
{
    return static_cast<size_t>(kind);
}

const AgentLaunch& agentLaunch(AgentKind kind)
{
    return kAgentLaunches[indexOf(kind)];
}

// The programs set for testing, one per kind; never destroyed, as tests set them from anywhere.
std::filesystem::path& programForTesting(AgentKind kind)
{
    static auto* programs = new std::array<std::filesystem::path, kAgentKindCount>();
    return (*programs)[indexOf(kind)];
}

} // namespace

void checkAgentSession(AgentKind kind, uint32_t session_id,
                       std::shared_ptr<base::TaskRunner> task_runner, AgentSessionChecked done)
{
    const bool shows_desktop = agentLaunch(kind).shows_desktop;
    readSessionForAgent(
        session_id, shows_desktop, std::move(task_runner),
        [session_id, shows_desktop, done = std::move(done)](const SessionFacts& facts) {
            if (!facts.failure.empty())
            {
                done(facts.failure, facts.environment);
                return;
            }
            if (shows_desktop && !facts.refusal.empty())
            {
                LOG(ERROR) << "Session " << session_id
                           << " is a Wayland session the desktop agent cannot serve, and it is not "
                              "started: "
                           << facts.refusal;
            }
            done(shows_desktop ? facts.refusal : std::string(), facts.environment);
        });
}

std::optional<AgentProcessInfo> startAgent(AgentKind kind, uint32_t session_id,
                                           const std::wstring& channel_id,
                                           const base::win::SessionEnvironment* environment)
{
    const AgentLaunch& launch = agentLaunch(kind);
    return startAgentProcess(session_id, channel_id, agentProgram(kind),
                             launch.create_session_token, launch.mode_switch, environment);
}

std::filesystem::path agentProgram(AgentKind kind)
{
    const std::filesystem::path& program_for_testing = programForTesting(kind);
    if (!program_for_testing.empty())
        return program_for_testing;
    return agentFilePath(agentLaunch(kind).file_name);
}

void setAgentProgramForTesting(AgentKind kind, const std::filesystem::path& program)
{
    programForTesting(kind) = program;
}

std::optional<uint32_t> agentUserIdForSession(AgentKind kind, uint32_t session_id)
{
    return agentUserId(session_id, agentLaunch(kind).create_session_token);
}

} // namespace host
