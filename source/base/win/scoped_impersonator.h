#ifndef BASE_WIN_SCOPED_IMPERSONATOR_H
#define BASE_WIN_SCOPED_IMPERSONATOR_H

#include "base/win/scoped_handle.h"

namespace base::win {

// Lets the calling thread act as a token's user for the lifetime of the object (file access
// only; the other threads keep their identity). Used on the thread that made it.
class ScopedImpersonator
{
public:
    ScopedImpersonator() = default;
    // Reverts; a failed revert ends the process, since the thread would go on as someone else.
    ~ScopedImpersonator();

    ScopedImpersonator(ScopedImpersonator&& other) noexcept;
    ScopedImpersonator& operator=(ScopedImpersonator&& other) noexcept;

    // Impersonates |token| (an access token, base/win/access_token_win.h). On failure the thread
    // keeps its identity, the failure is logged and false answered.
    bool loggedOnUser(HANDLE token);

    // Ends the impersonation that loggedOnUser began; nothing without one.
    void revertToSelf();

private:
    bool impersonating_ = false;

    ScopedImpersonator(const ScopedImpersonator&) = delete;
    ScopedImpersonator& operator=(const ScopedImpersonator&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SCOPED_IMPERSONATOR_H
