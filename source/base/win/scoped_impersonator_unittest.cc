#include "base/win/scoped_impersonator.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/test/user_processes.h"

namespace base::win {

namespace {

using base::test::kNobody;
constexpr uint32_t kNobodySession = 5;

uid_t ownerOf(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_uid;
}

bool createFile(const std::string& path)
{
    return static_cast<bool>(std::ofstream(path) << "x");
}

// The "Uid:" or "Gid:" line of the calling thread: real, effective, saved and filesystem ids.
std::string threadIds(const char* which)
{
    std::ifstream status("/proc/self/task/" + std::to_string(::gettid()) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind(which, 0) == 0)
            return line;
    }
    return std::string();
}

// Runs in a death-test child: gives up the right to change the uid on this thread only (the
// group rights stay) and tries to impersonate |token|; exits 0 when the attempt failed and left
// the thread's gids and groups as they were.
void impersonateWithoutSetuid(HANDLE token)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        ::_exit(10);
    data[0].effective &= ~(1u << CAP_SETUID);
    if (::syscall(SYS_capset, &header, data) != 0)
        ::_exit(11);

    const std::string gids = threadIds("Gid:");
    const std::string groups = threadIds("Groups:");
    ScopedImpersonator impersonator;
    if (impersonator.loggedOnUser(token))
        ::_exit(12);
    if (threadIds("Gid:") != gids || threadIds("Groups:") != groups)
        ::_exit(13);
    ::_exit(0);
}

class ImpersonationTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";
        LoginSession session;
        session.id = kNobodySession;
        session.uid = kNobody;
        session.connect_state = WTSActive;
        ASSERT_TRUE(writeSessionTable({session}));
        // A folder every user may create files in.
        ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(folder_.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
    }

    test::ScratchDir scratch_;
    test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    const std::string folder_ = scratch_.file("shared");
};

TEST_F(ImpersonationTest, ThreadActsAsTheUserWhileOtherThreadsStayRoot)
{
    ScopedHandle token;
    ASSERT_TRUE(wtsQueryUserToken(kNobodySession, &token));
    TokenIdentity identity;
    ASSERT_TRUE(getTokenIdentity(token, &identity));
    EXPECT_EQ(identity.uid, kNobody);
    EXPECT_EQ(identity.session_id, kNobodySession);

    const std::string own_uid_line = threadIds("Uid:");
    // A thread that exists before the impersonation begins (one started during it would start
    // with the impersonated identity, as a cloned thread takes its creator's credentials).
    std::promise<void> go;
    std::future<void> other_thread = std::async(std::launch::async, [&, go = go.get_future()] {
        go.wait();
        EXPECT_TRUE(createFile(folder_ + "/other-thread"));
        EXPECT_EQ(threadIds("Uid:"), own_uid_line);
    });
    {
        ScopedImpersonator impersonator;
        ASSERT_TRUE(impersonator.loggedOnUser(token));

        ASSERT_TRUE(createFile(folder_ + "/as-user"));
        EXPECT_EQ(ownerOf(folder_ + "/as-user"), kNobody);
        // Real, effective and saved ids stay; only the filesystem id moves.
        EXPECT_EQ(threadIds("Uid:"), "Uid:\t0\t0\t0\t65534");
        // The user may not read what only root may.
        EXPECT_FALSE(std::ifstream("/etc/shadow").is_open());

        // Meanwhile the other thread of the process is still root.
        go.set_value();
        other_thread.get();
        EXPECT_EQ(ownerOf(folder_ + "/other-thread"), 0u);

        TokenIdentity acting;
        ASSERT_TRUE(threadTokenIdentity(&acting));
        EXPECT_EQ(acting.uid, kNobody);
    }

    EXPECT_EQ(threadIds("Uid:"), own_uid_line);
    ASSERT_TRUE(createFile(folder_ + "/after"));
    EXPECT_EQ(ownerOf(folder_ + "/after"), 0u);
    EXPECT_TRUE(std::ifstream("/etc/shadow").is_open());
}

// When the last step (the fsuid) is refused, the groups and the fsgid already changed are put
// back before the failure is answered.
TEST_F(ImpersonationTest, FailedStepLeavesTheThreadAsItWas)
{
    ScopedHandle token;
    ASSERT_TRUE(wtsQueryUserToken(kNobodySession, &token));

    EXPECT_EXIT(impersonateWithoutSetuid(token), testing::ExitedWithCode(0), "");
}

TEST(AccessTokenTest, HandleRightsAndPrivileges)
{
    ScopedHandle process_token;
    ASSERT_TRUE(openProcessToken(TOKEN_QUERY, &process_token));
    TokenIdentity identity;
    ASSERT_TRUE(getTokenIdentity(process_token, &identity));
    EXPECT_EQ(identity.uid, ::getuid());
    EXPECT_EQ(identity.gid, ::getgid());

    uint32_t shutdown = 0;
    uint32_t tcb = 0;
    ASSERT_TRUE(lookupPrivilegeValue(L"SeShutdownPrivilege", &shutdown));
    ASSERT_TRUE(lookupPrivilegeValue(L"SeTcbPrivilege", &tcb));
    uint32_t unknown = 0;
    EXPECT_FALSE(lookupPrivilegeValue(L"SeMadeUpPrivilege", &unknown));

    // Each operation needs its right on the handle.
    ScopedHandle copy;
    errno = 0;
    EXPECT_FALSE(duplicateTokenEx(process_token, TOKEN_ALL_ACCESS, SecurityImpersonation,
                                  TokenPrimary, &copy));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(adjustTokenPrivilege(process_token, shutdown, true));

    ScopedHandle duplicable;
    ASSERT_TRUE(openProcessToken(TOKEN_DUPLICATE, &duplicable));
    EXPECT_FALSE(getTokenIdentity(duplicable, &identity));
    ASSERT_TRUE(duplicateTokenEx(duplicable, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                                 SecurityImpersonation, TokenPrimary, &copy));

    // Enabling a privilege changes the copy only.
    ASSERT_TRUE(getTokenIdentity(copy, &identity));
    EXPECT_FALSE(identity.hasEnabledPrivilege(shutdown));
    ASSERT_TRUE(adjustTokenPrivilege(copy, shutdown, true));
    ASSERT_TRUE(getTokenIdentity(copy, &identity));
    EXPECT_TRUE(identity.hasEnabledPrivilege(shutdown));
    ASSERT_TRUE(getTokenIdentity(process_token, &identity));
    EXPECT_FALSE(identity.hasEnabledPrivilege(shutdown));

    // Something that is not a token is refused.
    ScopedHandle not_a_token(::dup(STDIN_FILENO));
    EXPECT_FALSE(getTokenIdentity(not_a_token, &identity));
    EXPECT_FALSE(getTokenIdentity(kInvalidHandle, &identity));
}

TEST_F(ImpersonationTest, UserTokensHoldOnlyUserPrivileges)
{
    ScopedHandle token;
    ASSERT_TRUE(wtsQueryUserToken(kNobodySession, &token));
    uint32_t tcb = 0;
    ASSERT_TRUE(lookupPrivilegeValue(L"SeTcbPrivilege", &tcb));
    // Asking for a privilege the user does not hold succeeds and enables nothing.
    ASSERT_TRUE(adjustTokenPrivilege(token, tcb, true));
    TokenIdentity identity;
    ASSERT_TRUE(getTokenIdentity(token, &identity));
    EXPECT_FALSE(identity.hasEnabledPrivilege(tcb));

    ScopedHandle services;
    errno = 0;
    EXPECT_FALSE(wtsQueryUserToken(kServicesSessionId, &services));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(wtsQueryUserToken(kNobodySession + 1, &services));
}

} // namespace

} // namespace base::win
