/*
 * Decides which program and which token the clipboard agent is started with, and leaves the start
 * itself to shared helpers. createSessionToken() is handed to them as a function, both for
 * starting the agent and for finding out its user, so the two answers rest on the same choice of
 * token. The program path is looked up at each start, and a process-wide test override takes
 * precedence.
 */
#include "host/clipboard_session_process.h"

#include "base/logging.h"
#include "base/win/access_token_win.h"
#include "base/win/scoped_impersonator.h"
#include "host/session_process_util.h"

namespace host {

namespace {

constexpr char kFileName[] = "Skevi";

// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit. The reference lets the setter write to it.
std::filesystem::path& filePathForTesting()
{
    static std::filesystem::path* path = new std::filesystem::path();
    return *path;
}

// One right more than kUserTokenAccess, TOKEN_ADJUST_SESSIONID, is asked for on the copy of the
// service's own token.
constexpr uint32_t kSessionTokenAccess =
    base::win::TOKEN_ADJUST_SESSIONID | base::win::TOKEN_ADJUST_DEFAULT | base::win::TOKEN_QUERY |
    base::win::TOKEN_DUPLICATE | base::win::TOKEN_ASSIGN_PRIMARY;
constexpr uint32_t kUserTokenAccess = base::win::TOKEN_ADJUST_DEFAULT | base::win::TOKEN_QUERY |
                                      base::win::TOKEN_DUPLICATE | base::win::TOKEN_ASSIGN_PRIMARY;

// As a service: the token of the user logged on to |session_id|. As a process: a copy of the
// service's own token.
bool createSessionToken(uint32_t session_id, base::win::ScopedHandle* token)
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
    if (!createPrivilegedToken(&privileged_token))
    {
        LOG(WARNING) << "createPrivilegedToken failed";
        return false;
    }

    // Asking for a session user's token takes rights the calling thread may lack, so the calls
    // below are made under the privileged token. Declared after privileged_token, the impersonator
    // is destroyed before it.
    base::win::ScopedImpersonator impersonator;
    if (!impersonator.loggedOnUser(privileged_token))
    {
        LOG(WARNING) << "Failed to impersonate thread";
        return false;
    }

    base::win::ScopedHandle user_token;
    if (!base::win::wtsQueryUserToken(session_id, &user_token))
    {
        PLOG(WARNING) << "WTSQueryUserToken failed";
        return false;
    }

    // The caller gets a primary token, the kind a process can be started with; user_token itself
    // goes on return.
    if (!base::win::duplicateTokenEx(user_token, kUserTokenAccess, base::win::SecurityImpersonation,
                                     base::win::TokenPrimary, token))
    {
        PLOG(WARNING) << "DuplicateTokenEx failed";
        return false;
    }
    return true;
}

} // namespace

ClipboardSessionProcess::ClipboardSessionProcess(base::win::ScopedHandle process, pid_t process_id,
                                                 uid_t user_id)
    : process_(std::move(process)), process_id_(process_id), user_id_(user_id)
{
    LOG(INFO) << "Ctor";
}

ClipboardSessionProcess::~ClipboardSessionProcess() = default;

// static
std::unique_ptr<ClipboardSessionProcess> ClipboardSessionProcess::create(
    uint32_t session_id, const std::wstring& channel_id)
{
    std::optional<AgentProcessInfo> process =
        startAgentProcess(session_id, channel_id, filePath(), &createSessionToken);
    if (!process)
        return nullptr;
    // std::make_unique cannot reach the private constructor.
    return std::unique_ptr<ClipboardSessionProcess>(new ClipboardSessionProcess(
        std::move(process->process), process->process_id, process->user_id));
}

// static
std::filesystem::path ClipboardSessionProcess::filePath()
{
    if (!filePathForTesting().empty())
        return filePathForTesting();
    return agentFilePath(kFileName);
}

// static
void ClipboardSessionProcess::setFilePathForTesting(std::filesystem::path path)
{
    filePathForTesting() = std::move(path);
}

// static
std::optional<uint32_t> ClipboardSessionProcess::userIdForSession(uint32_t session_id)
{
    return agentUserId(session_id, &createSessionToken);
}

} // namespace host
