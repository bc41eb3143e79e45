/*
 * One flag records whether this object still owes the thread a revert, so moves, repeated reverts
 * and destruction end an impersonation at most once.
 */
#include "base/win/scoped_impersonator.h"

#include <utility>

#include "base/logging.h"
#include "base/win/access_token_win.h"

namespace base::win {

ScopedImpersonator::~ScopedImpersonator()
{
    revertToSelf();
}

ScopedImpersonator::ScopedImpersonator(ScopedImpersonator&& other) noexcept
    : impersonating_(std::exchange(other.impersonating_, false))
{}

ScopedImpersonator& ScopedImpersonator::operator=(ScopedImpersonator&& other) noexcept
{
    if (this != &other)
    {
        revertToSelf();
        impersonating_ = std::exchange(other.impersonating_, false);
    }
    return *this;
}

bool ScopedImpersonator::loggedOnUser(HANDLE token)
{
    if (!impersonateLoggedOnUser(token))
    {
        PLOG(ERROR) << "ImpersonateLoggedOnUser failed";
        return false;
    }
    impersonating_ = true;
    return true;
}

void ScopedImpersonator::revertToSelf()
{
    if (!impersonating_)
        return;
    // The qualified name selects the free function; unqualified, the call would find this member
    // instead.
    const bool ret = ::base::win::revertToSelf();
    CHECK(ret);
    // Cleared last, so the flag stays set until the revert has succeeded.
    impersonating_ = false;
}

} // namespace base::win
