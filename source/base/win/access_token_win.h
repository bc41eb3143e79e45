#ifndef BASE_WIN_ACCESS_TOKEN_WIN_H
#define BASE_WIN_ACCESS_TOKEN_WIN_H

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/win/scoped_handle.h"

// Access tokens: the identity a process or an impersonating thread acts with. A token is a
// kernel object like any handle here, a memory file of fixed size holding the record below, so it
// is owned by a ScopedHandle and closed with it. Duplicates are copies; setting information
// changes only the token it is set on.
//
// Impersonation changes the calling thread's filesystem identity (fsuid, fsgid and the
// supplementary groups, each through a per-thread system call) and nothing of the other threads.
// What a token may do is still decided by the kernel: only a process that may change its own
// identity (root) can impersonate another user. Unlike the system's impersonation, a thread
// started by an impersonating thread starts with the impersonated identity (the kernel copies its
// creator's credentials), so start threads before impersonating or after reverting.
//
// Failures answer false with errno and the thread's last error set.

namespace base::win {

// Access rights of a token handle.
inline constexpr uint32_t TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr uint32_t TOKEN_DUPLICATE = 0x0002;
inline constexpr uint32_t TOKEN_IMPERSONATE = 0x0004;
inline constexpr uint32_t TOKEN_QUERY = 0x0008;
inline constexpr uint32_t TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr uint32_t TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr uint32_t TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr uint32_t TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr uint32_t TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr uint32_t TOKEN_ALL_ACCESS = 0xF01FF;

enum TokenType : uint32_t
{
    TokenPrimary = 1,
    TokenImpersonation = 2
};

enum SecurityImpersonationLevel : uint32_t
{
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3
};

// The information classes that setTokenInformation takes.
enum TokenInformationClass : uint32_t
{
    TokenSessionId = 12,
    TokenUIAccess = 26
};

// What a token says.
struct TokenIdentity
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    uint32_t session_id = 0;
    // Bit n stands for the privilege whose value is n (lookupPrivilegeValue).
    uint64_t privileges_present = 0;
    uint64_t privileges_enabled = 0;
    bool ui_access = false;
    uint32_t type = TokenPrimary;
    uint32_t impersonation_level = SecurityAnonymous;

    bool hasEnabledPrivilege(uint32_t privilege) const;
};

// Opens the calling process's token: its real identity and session, with the privileges of its
// user (root holds all of them; the shutdown privilege is held by everyone, enabled by no one).
bool openProcessToken(uint32_t desired_access, ScopedHandle* token);

// A new token that copies |token| (which needs TOKEN_DUPLICATE) with |desired_access|.
bool duplicateTokenEx(HANDLE token, uint32_t desired_access, uint32_t impersonation_level,
                      uint32_t token_type, ScopedHandle* new_token);

// The value of a privilege by its name ("SeShutdownPrivilege", "SeTcbPrivilege", ...); errno
// ENOENT for a name we do not know.
bool lookupPrivilegeValue(std::wstring_view name, uint32_t* privilege);

// Enables or disables one privilege of |token| (which needs TOKEN_ADJUST_PRIVILEGES). A
// privilege that the token does not hold is left alone and the call still succeeds, as the
// system's does.
bool adjustTokenPrivilege(HANDLE token, uint32_t privilege, bool enable);

// Sets the session id (TokenSessionId; only root may) or the UI-access flag (TokenUIAccess) of
// |token|, which needs TOKEN_ADJUST_DEFAULT (and TOKEN_ADJUST_SESSIONID for the session).
bool setTokenInformation(HANDLE token, TokenInformationClass information_class, uint32_t value);

// The record of |token|, which needs TOKEN_QUERY.
bool getTokenIdentity(HANDLE token, TokenIdentity* identity);

// The token of the user logged on to |session_id|: primary, every access right. Only root may
// ask (errno EPERM otherwise); ENOENT when the session does not exist or has no user.
bool wtsQueryUserToken(uint32_t session_id, ScopedHandle* token);

// Makes the calling thread act as |token|'s user for file access: the groups, then the fsgid,
// then the fsuid are changed, each checked. When a step fails the thread's earlier identity is
// put back before the failure is answered, so the thread is never left half switched.
bool impersonateLoggedOnUser(HANDLE token);

// Puts the calling thread's own identity back. True when it was not impersonating.
bool revertToSelf();

// The identity the calling thread acts with: its impersonation token's, else the process's.
bool threadTokenIdentity(TokenIdentity* identity);

} // namespace base::win

#endif // BASE_WIN_ACCESS_TOKEN_WIN_H
