/*
 * Sends the shutdown, reboot, log-off and lock orders through the win layer and answers whether
 * each was accepted. Shutdown and reboot share one path: copy the process token, enable the
 * shutdown privilege on the copy, and let the calling thread impersonate it while the order is
 * given. Log-off first looks up the session of its own process, and lock goes straight to the
 * system. Nothing is kept between calls.
 */
#include "base/power_controller_win.h"

#include <unistd.h>

#include <utility>

#include "base/logging.h"
#include "base/win/access_token_win.h"
#include "base/win/power_backend_win.h"
#include "base/win/scoped_impersonator.h"
#include "base/win/session_info.h"

namespace base {

namespace {

// Major reason "application", minor reason "maintenance"; not flagged as planned.
constexpr uint32_t kShutdownReason = 0x40001;

// What the privileged copy needs: adjust privileges, query, impersonate and duplicate.
constexpr uint32_t kPrivilegedTokenAccess =
    win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY | win::TOKEN_IMPERSONATE | win::TOKEN_DUPLICATE;

// The source handle is opened with TOKEN_DUPLICATE on top of |desired_access| because
// DuplicateTokenEx requires it there; the copy gets |desired_access| alone.
bool copyProcessToken(uint32_t desired_access, win::ScopedHandle* token_out)
{
    win::ScopedHandle process_token;
    if (!win::openProcessToken(desired_access | win::TOKEN_DUPLICATE, &process_token))
    {
        PLOG(WARNING) << "OpenProcessToken failed";
        return false;
    }
    if (!win::duplicateTokenEx(process_token, desired_access, win::SecurityImpersonation,
                               win::TokenPrimary, token_out))
    {
        PLOG(WARNING) << "DuplicateTokenEx failed";
        return false;
    }
    return true;
}

// The privilege is enabled on the copy, so the process token stays as it was. |token_out| is set
// only once every step has succeeded.
bool createPrivilegedToken(win::ScopedHandle* token_out)
{
    win::ScopedHandle privileged_token;
    if (!copyProcessToken(kPrivilegedTokenAccess, &privileged_token))
        return false;

    uint32_t privilege = 0;
    if (!win::lookupPrivilegeValue(L"SeShutdownPrivilege", &privilege))
    {
        PLOG(WARNING) << "LookupPrivilegeValueW failed";
        return false;
    }
    if (!win::adjustTokenPrivilege(privileged_token, privilege, true))
    {
        PLOG(WARNING) << "AdjustTokenPrivileges failed";
        return false;
    }
    *token_out = std::move(privileged_token);
    return true;
}

bool shutdownOrReboot(bool reboot)
{
    win::ScopedHandle privileged_token;
    if (!createPrivilegedToken(&privileged_token))
        return false;

    // Must live until the order is given. Declared after the token, it is destroyed first, while
    // the token handle is still open.
    win::ScopedImpersonator impersonator;
    if (!impersonator.loggedOnUser(privileged_token))
        return false;

    if (!win::initiateSystemShutdownEx(0, true, reboot, kShutdownReason))
    {
        PLOG(WARNING) << "InitiateSystemShutdownExW failed";
        return false;
    }
    return true;
}

} // namespace

// static
bool PowerController::shutdown()
{
    return shutdownOrReboot(false);
}

// static
bool PowerController::reboot()
{
    return shutdownOrReboot(true);
}

// static
bool PowerController::logoff()
{
    uint32_t session_id = win::kCurrentSession;
    if (!win::processIdToSessionId(::getpid(), &session_id))
    {
        PLOG(WARNING) << "ProcessIdToSessionId failed";
        // Undoes whatever the failed call may have stored; the log-off is then tried on the
        // current session without a state check.
        session_id = win::kCurrentSession;
    }
    else
    {
        win::SessionInfo session_info(session_id);
        if (!session_info.isValid() || session_info.connectState() != win::WTSActive)
        {
            LOG(INFO) << "User session not in active state. Logoff not required";
            return true;
        }
    }

    // Does not wait for the log-off to finish, so true means the order was taken, not that the
    // session is gone.
    if (!win::logoffSession(session_id, false))
    {
        PLOG(WARNING) << "WTSLogoffSession failed";
        return false;
    }
    return true;
}

// static
bool PowerController::lock()
{
    if (!win::lockWorkStation())
    {
        PLOG(WARNING) << "LockWorkStation failed";
        return false;
    }
    return true;
}

} // namespace base
