/*
 * Keeps access tokens as memory files, a fixed header followed by the group ids, and applies them
 * to the calling thread. New tokens are written by createToken, from the process's identity, a
 * logged-on user's or another token's. Functions that take a token load it with readToken, check
 * the access mask stored in the record itself, and either hand out a TokenIdentity or put a
 * changed header back with writeHeader. Impersonation saves the thread's own ids in
 * t_impersonation before it switches them, and that saved copy is what reverting restores.
 */
#include "base/win/access_token_win.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/system_error.h"
#include "base/win/login_session_win.h"

namespace base::win {

namespace {

constexpr uint32_t kTokenMagic = 0x4e4b5421; // "!TKN"
// The kernel's own limit on supplementary groups.
constexpr uint32_t kMaxGroups = 65536;
// A request bit and not a right of its own: createToken replaces the whole mask with
// TOKEN_ALL_ACCESS when it is set.
constexpr uint32_t kMaximumAllowed = 0x02000000;

// The privileges we know, by value (the index; 0 is no privilege).
constexpr const wchar_t* kPrivilegeNames[] = {
    nullptr,
    L"SeAssignPrimaryTokenPrivilege",
    L"SeIncreaseQuotaPrivilege",
    L"SeTcbPrivilege",
    L"SeShutdownPrivilege",
    L"SeDebugPrivilege",
    L"SeChangeNotifyPrivilege",
    L"SeImpersonatePrivilege",
    L"SeRemoteShutdownPrivilege",
    L"SeBackupPrivilege",
    L"SeRestorePrivilege",
};
// These values are indexes into kPrivilegeNames, so a change to the table's order must be made
// here too.
constexpr uint32_t kTcb = 3;
constexpr uint32_t kShutdown = 4;
constexpr uint32_t kChangeNotify = 6;
constexpr uint32_t kImpersonate = 7;

// The shift is defined only for values below 64, so callers check a privilege that comes from
// outside before they pass it in.
constexpr uint64_t bit(uint32_t privilege)
{
    return uint64_t{1} << privilege;
}

// The table has 11 entries, so this is 0x7FF without bit 0, or 0x7FE: privileges 1 to 10.
constexpr uint64_t kAllPrivileges = ((uint64_t{1} << std::size(kPrivilegeNames)) - 1) & ~bit(0);

// The fixed part of a token file; the groups follow it.
struct TokenHeader
{
    uint32_t magic;
    uint32_t access;
    uint32_t uid;
    uint32_t gid;
    uint32_t session_id;
    uint32_t ui_access;
    uint32_t type;
    uint32_t impersonation_level;
    uint64_t privileges_present;
    uint64_t privileges_enabled;
    uint32_t group_count;
    // Rounds the record up to a multiple of 8: eight 32-bit fields, two 64-bit ones and two more
    // 32-bit ones make 56 bytes with no hidden padding. The groups therefore start at offset 56.
    uint32_t reserved;
};

// Fills in only the two privilege masks. For a user other than root, present is 0x50 (bits 4 and
// 6) and enabled is 0x40, so shutdown has to be enabled with adjustTokenPrivilege before it
// counts.
void userPrivileges(uid_t uid, TokenIdentity* identity)
{
    if (uid == 0)
    {
        identity->privileges_present = kAllPrivileges;
        identity->privileges_enabled = bit(kTcb) | bit(kChangeNotify) | bit(kImpersonate);
    }
    else
    {
        identity->privileges_present = bit(kShutdown) | bit(kChangeNotify);
        identity->privileges_enabled = bit(kChangeNotify);
    }
}

// Loads and validates a whole record but leaves the access check to the caller, since each
// operation needs different rights. It reads with pread, so the file offset shared by duplicated
// descriptors is neither used nor moved.
bool readToken(HANDLE token, TokenHeader* header, std::vector<gid_t>* groups)
{
    if (token < 0)
        return failWithSystemError(EBADF);
    ssize_t count = ::pread(token, header, sizeof(*header), 0);
    if (count < 0)
        return failWithSystemError(errno);
    // The group count is bounded before it sizes the vector, so a damaged header cannot ask for a
    // huge allocation.
    if (count != sizeof(*header) || header->magic != kTokenMagic ||
        header->group_count > kMaxGroups)
    {
        return failWithSystemError(EINVAL);
    }
    groups->resize(header->group_count);
    const size_t bytes = groups->size() * sizeof(gid_t);
    // A token without groups ends after its header, so there is nothing to read.
    if (bytes &&
        ::pread(token, groups->data(), bytes, sizeof(*header)) != static_cast<ssize_t>(bytes))
        return failWithSystemError(EINVAL);
    return true;
}

TokenIdentity identityFrom(const TokenHeader& header, std::vector<gid_t> groups)
{
    TokenIdentity identity;
    identity.uid = header.uid;
    identity.gid = header.gid;
    identity.groups = std::move(groups);
    identity.session_id = header.session_id;
    identity.privileges_present = header.privileges_present;
    identity.privileges_enabled = header.privileges_enabled;
    identity.ui_access = header.ui_access != 0;
    identity.type = header.type;
    identity.impersonation_level = header.impersonation_level;
    return identity;
}

// Overwrites only the header at offset 0. The groups behind it stay as createToken wrote them, so
// group_count must not be changed on the way.
bool writeHeader(HANDLE token, const TokenHeader& header)
{
    if (::pwrite(token, &header, sizeof(header), 0) != sizeof(header))
        return failWithSystemError(errno ? errno : EIO);
    return true;
}

bool createToken(const TokenIdentity& identity, uint32_t access, ScopedHandle* token)
{
    if (identity.groups.size() > kMaxGroups)
        return failWithSystemError(EINVAL);
    // The other requested bits are dropped here, as full access replaces the mask.
    if (access & kMaximumAllowed)
        access = TOKEN_ALL_ACCESS;

    // Without MFD_ALLOW_SEALING the file would start out sealed against further seals, and the
    // F_ADD_SEALS call below would be refused.
    ScopedHandle file(::memfd_create("orvinta-token", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.isValid())
        return failWithSystemError(errno);

    TokenHeader header{};
    header.magic = kTokenMagic;
    header.access = access;
    header.uid = identity.uid;
    header.gid = identity.gid;
    header.session_id = identity.session_id;
    header.ui_access = identity.ui_access ? 1 : 0;
    header.type = identity.type;
    header.impersonation_level = identity.impersonation_level;
    header.privileges_present = identity.privileges_present;
    // Keeps enabled a subset of present, whatever the caller filled in.
    header.privileges_enabled = identity.privileges_enabled & identity.privileges_present;
    header.group_count = static_cast<uint32_t>(identity.groups.size());

    const size_t bytes = identity.groups.size() * sizeof(gid_t);
    // Both writes extend the empty file, so they have to come before the seal that forbids growth.
    // No write seal is added, because writeHeader must still be able to update the fields.
    if (!writeHeader(file, header) ||
        (bytes && ::pwrite(file, identity.groups.data(), bytes, sizeof(header)) !=
                      static_cast<ssize_t>(bytes)))
    {
        return failWithSystemError(errno ? errno : EIO);
    }
    // The record keeps its size for good; only its fields change.
    ::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    *token = std::move(file);
    return true;
}

bool processIdentity(TokenIdentity* identity)
{
    identity->uid = ::getuid();
    identity->gid = ::getgid();
    // A size of 0 only asks for the number of groups. The second call fills the vector, which is
    // then cut to the count really returned.
    int count = ::getgroups(0, nullptr);
    if (count < 0)
        return failWithSystemError(errno);
    identity->groups.resize(static_cast<size_t>(count));
    count = ::getgroups(count, identity->groups.data());
    if (count < 0)
        return failWithSystemError(errno);
    identity->groups.resize(static_cast<size_t>(count));

    uint32_t session_id = kServicesSessionId;
    // A process for which no session is found is counted as belonging to the services session.
    if (!processIdToSessionId(::getpid(), &session_id))
        session_id = kServicesSessionId;
    identity->session_id = session_id;
    userPrivileges(identity->uid, identity);
    identity->ui_access = false;
    identity->type = TokenPrimary;
    identity->impersonation_level = SecurityAnonymous;
    return true;
}

// The filesystem identity of the calling thread. Each call below changes only this thread: the
// system calls are made directly, since the C library applies setgroups to every thread.
uid_t currentFsuid()
{
    // No user can have the id -1, so the kernel changes nothing and returns the present fsuid.
    return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
}

gid_t currentFsgid()
{
    return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
}

// The system call returns the previous fsuid whether or not it worked, so success can only be seen
// by reading the value back.
bool setFsuid(uid_t uid)
{
    ::syscall(SYS_setfsuid, uid);
    return currentFsuid() == uid || failWithSystemError(EPERM);
}

bool setFsgid(gid_t gid)
{
    ::syscall(SYS_setfsgid, gid);
    return currentFsgid() == gid || failWithSystemError(EPERM);
}

bool currentGroups(std::vector<gid_t>* groups)
{
    long count = ::syscall(SYS_getgroups, 0, nullptr);
    if (count < 0)
        return failWithSystemError(errno);
    groups->resize(static_cast<size_t>(count));
    count = ::syscall(SYS_getgroups, count, groups->data());
    if (count < 0)
        return failWithSystemError(errno);
    groups->resize(static_cast<size_t>(count));
    return true;
}

bool setGroups(const std::vector<gid_t>& groups)
{
    // An empty vector passes size 0, which clears the thread's supplementary groups.
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
        return failWithSystemError(errno);
    return true;
}

// The own_ fields must be filled before the first id is changed: restoreOwnIdentity relies on them
// even when active is still false, as in a failed switch.
struct ThreadImpersonation
{
    bool active = false;
    uid_t own_fsuid = 0;
    gid_t own_fsgid = 0;
    std::vector<gid_t> own_groups;
    TokenIdentity identity;
};

thread_local ThreadImpersonation t_impersonation;

// Puts the saved identity back, the fsuid first so that the filesystem capabilities it took
// away are back for the rest. Every step is tried; the first failure is answered.
bool restoreOwnIdentity()
{
    ThreadImpersonation& state = t_impersonation;
    int error = 0;
    if (currentFsuid() != state.own_fsuid && !setFsuid(state.own_fsuid))
        error = EPERM;
    // The test of error stands last so that setFsgid still runs after a failed fsuid step; the
    // same holds for the groups below.
    if (currentFsgid() != state.own_fsgid && !setFsgid(state.own_fsgid) && !error)
        error = EPERM;
    std::vector<gid_t> groups;
    if (currentGroups(&groups) && groups != state.own_groups && !setGroups(state.own_groups) &&
        !error)
    {
        error = errno;
    }
    // On failure active stays as it was, so a thread that was impersonating can try again with
    // revertToSelf.
    if (error)
        return failWithSystemError(error);
    state.active = false;
    state.identity = TokenIdentity();
    return true;
}

} // namespace

bool TokenIdentity::hasEnabledPrivilege(uint32_t privilege) const
{
    // The bound comes first because a shift by 64 or more is undefined. With present 0x50 and
    // enabled 0x40, privilege 6 answers true and privilege 4 false.
    return privilege < 64 && (privileges_present & privileges_enabled & bit(privilege)) != 0;
}

bool openProcessToken(uint32_t desired_access, ScopedHandle* token)
{
    TokenIdentity identity;
    if (!processIdentity(&identity))
        return false;
    return createToken(identity, desired_access, token);
}

bool duplicateTokenEx(HANDLE token, uint32_t desired_access, uint32_t impersonation_level,
                      uint32_t token_type, ScopedHandle* new_token)
{
    TokenHeader header;
    std::vector<gid_t> groups;
    if (!readToken(token, &header, &groups))
        return false;
    if (!(header.access & TOKEN_DUPLICATE))
        return failWithSystemError(EACCES);
    if (token_type != TokenPrimary && token_type != TokenImpersonation)
        return failWithSystemError(EINVAL);
    if (impersonation_level > SecurityDelegation)
        return failWithSystemError(EINVAL);

    // Type and level are replaced; ids, groups, session, UI access and both privilege masks carry
    // over from the source.
    TokenIdentity identity = identityFrom(header, std::move(groups));
    identity.type = token_type;
    identity.impersonation_level = impersonation_level;
    return createToken(identity, desired_access, new_token);
}

bool lookupPrivilegeValue(std::wstring_view name, uint32_t* privilege)
{
    // Starts at 1 because slot 0 is a null pointer, which the comparison would read through. The
    // match is exact, including case.
    for (uint32_t i = 1; i < std::size(kPrivilegeNames); ++i)
    {
        if (name == kPrivilegeNames[i])
        {
            *privilege = i;
            return true;
        }
    }
    return failWithSystemError(ENOENT);
}

bool adjustTokenPrivilege(HANDLE token, uint32_t privilege, bool enable)
{
    TokenHeader header;
    std::vector<gid_t> groups;
    if (!readToken(token, &header, &groups))
        return false;
    if (!(header.access & TOKEN_ADJUST_PRIVILEGES))
        return failWithSystemError(EACCES);
    if (privilege == 0 || privilege >= std::size(kPrivilegeNames))
        return failWithSystemError(EINVAL);

    // Succeeds without writing, so enabled never gains a bit that present lacks.
    if (!(header.privileges_present & bit(privilege)))
        return true;
    if (enable)
        header.privileges_enabled |= bit(privilege);
    else
        header.privileges_enabled &= ~bit(privilege);
    return writeHeader(token, header);
}

bool setTokenInformation(HANDLE token, TokenInformationClass information_class, uint32_t value)
{
    TokenHeader header;
    std::vector<gid_t> groups;
    if (!readToken(token, &header, &groups))
        return false;
    if (!(header.access & TOKEN_ADJUST_DEFAULT))
        return failWithSystemError(EACCES);

    // The switch only edits the local header; nothing reaches the token until writeHeader, so a
    // refused class or right leaves it unchanged.
    switch (information_class)
    {
        case TokenSessionId:
            if (!(header.access & TOKEN_ADJUST_SESSIONID))
                return failWithSystemError(EACCES);
            // Moving a token into another session takes the trusted computing base's right.
            if (::geteuid() != 0)
                return failWithSystemError(EPERM);
            header.session_id = value;
            break;
        case TokenUIAccess:
            header.ui_access = value != 0 ? 1 : 0;
            break;
        default:
            return failWithSystemError(EINVAL);
    }
    return writeHeader(token, header);
}

bool getTokenIdentity(HANDLE token, TokenIdentity* identity)
{
    TokenHeader header;
    std::vector<gid_t> groups;
    if (!readToken(token, &header, &groups))
        return false;
    if (!(header.access & TOKEN_QUERY))
        return failWithSystemError(EACCES);
    *identity = identityFrom(header, std::move(groups));
    return true;
}

bool wtsQueryUserToken(uint32_t session_id, ScopedHandle* token)
{
    // The effective uid decides, which impersonation leaves alone as it changes only the
    // filesystem ids.
    if (::geteuid() != 0)
        return failWithSystemError(EPERM);

    LoginSession session;
    if (!queryLoginSession(session_id, &session))
        return false;
    if (session.uid == static_cast<uid_t>(-1))
        return failWithSystemError(ENOENT);

    passwd entry;
    passwd* user = nullptr;
    // The strings of the passwd entry point into this buffer, so it must live until getgrouplist
    // has used pw_name.
    std::string buffer(16384, '\0');
    if (getpwuid_r(session.uid, &entry, buffer.data(), buffer.size(), &user) != 0 || !user)
        return failWithSystemError(ENOENT);

    TokenIdentity identity;
    identity.uid = session.uid;
    identity.gid = user->pw_gid;
    int count = 64;
    for (;;)
    {
        identity.groups.resize(static_cast<size_t>(count));
        int wanted = count;
        // When the vector is too small, the call fails and sets wanted to the number needed. For
        // 100 groups the first pass fails with 64, and the second succeeds with 100.
        if (getgrouplist(user->pw_name, user->pw_gid, identity.groups.data(), &wanted) >= 0)
        {
            identity.groups.resize(static_cast<size_t>(wanted));
            break;
        }
        // A retry makes sense only with a larger size; otherwise the loop would not end.
        if (wanted <= count || wanted > static_cast<int>(kMaxGroups))
            return failWithSystemError(EINVAL);
        count = wanted;
    }
    identity.session_id = session_id;
    userPrivileges(identity.uid, &identity);
    identity.type = TokenPrimary;
    identity.impersonation_level = SecurityImpersonation;
    return createToken(identity, TOKEN_ALL_ACCESS, token);
}

bool impersonateLoggedOnUser(HANDLE token)
{
    TokenHeader header;
    std::vector<gid_t> groups;
    if (!readToken(token, &header, &groups))
        return false;
    // A primary token needs 0x0A (query and duplicate), an impersonation token 0x0C (query and
    // impersonate), and all of those bits must be present.
    const uint32_t needed =
        TOKEN_QUERY | (header.type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
    if ((header.access & needed) != needed)
        return failWithSystemError(EACCES);

    ThreadImpersonation& state = t_impersonation;
    // A thread that impersonates already first becomes itself again.
    if (state.active && !restoreOwnIdentity())
        return false;

    std::vector<gid_t> own_groups;
    if (!currentGroups(&own_groups))
        return false;
    // Taken only after an earlier impersonation has been undone, otherwise the other user's ids
    // would be saved as the thread's own.
    state.own_fsuid = currentFsuid();
    state.own_fsgid = currentFsgid();
    state.own_groups = std::move(own_groups);

    // Steps that change nothing are left out: they would need rights that acting as oneself
    // does not (a user may not even set the groups it has).
    if (groups != state.own_groups && !setGroups(groups))
        return false;
    if ((header.gid != state.own_fsgid && !setFsgid(header.gid)) ||
        (header.uid != state.own_fsuid && !setFsuid(header.uid)))
    {
        // Saved first, since a failing restore would replace the last error and hide why the
        // switch failed.
        const uint32_t error = lastError();
        restoreOwnIdentity();
        return failWithSystemError(static_cast<int>(error));
    }

    // Set only once every step has succeeded; from here threadTokenIdentity answers with the
    // token's identity.
    state.active = true;
    state.identity = identityFrom(header, std::move(groups));
    return true;
}

bool revertToSelf()
{
    // Without an impersonation the own_ fields may still hold their initial zeros, and restoring
    // from them would try to switch to uid 0.
    if (!t_impersonation.active)
        return true;
    return restoreOwnIdentity();
}

bool threadTokenIdentity(TokenIdentity* identity)
{
    if (t_impersonation.active)
    {
        *identity = t_impersonation.identity;
        return true;
    }
    return processIdentity(identity);
}

} // namespace base::win
