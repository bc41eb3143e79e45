#include "base/win/user_process_win.h"

#include "base/win/access_token_win.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base::win {
namespace {

// Takes the rights to change user and groups out of the calling thread's effective set for its
// lifetime, as a user without privileges has none; a process started from this thread inherits
// that. The permitted set stays, so they come back at the end.
class ScopedNoIdentityRights
{
public:
    ScopedNoIdentityRights()
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        const uint32_t rights = (1u << CAP_SETUID) | (1u << CAP_SETGID);
        reduced[0].effective &= ~rights;
        saved_valid_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~ScopedNoIdentityRights()
    {
        if (saved_valid_)
            ::syscall(SYS_capset, &header_, saved_);
    }

    // Whether the rights were taken away (or never held).
    bool ok() const { return saved_valid_ || ::geteuid() != 0; }

private:
    __user_cap_header_struct header_ = {};
    __user_cap_data_struct saved_[2] = {};
    bool saved_valid_ = false;
};

// A process that runs as the token's user (a host started by that user as a plain process)
// starts the program without any right to change its identity, with and without priority.
TEST(UserProcessTest, TheTokensOwnUserStartsProgramsWithoutRightsToChangeIdentity)
{
    ScopedHandle token;
    ASSERT_TRUE(openProcessToken(TOKEN_QUERY, &token));

    for (uint32_t flags : {uint32_t{0}, HIGH_PRIORITY_CLASS})
    {
        SCOPED_TRACE(flags);
        ProcessInformation information;
        bool started = false;
        {
            ScopedNoIdentityRights no_rights;
            ASSERT_TRUE(no_rights.ok());
            started = createProcessAsUser(token, "/bin/true", {"/bin/true"}, nullptr, std::string(),
                                          flags, &information);
        }
        EXPECT_TRUE(started) << "errno " << errno;
        EXPECT_GT(information.process_id, 0);
    }
}

} // namespace
} // namespace base::win
