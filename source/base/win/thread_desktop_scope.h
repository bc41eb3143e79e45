#ifndef BASE_WIN_THREAD_DESKTOP_SCOPE_H
#define BASE_WIN_THREAD_DESKTOP_SCOPE_H

#include "base/win/desktop.h"

namespace base::win {

// Moves the calling thread to another desktop and back to the one it started on when destroyed.
// Made, used and destroyed on one thread.
class ThreadDesktopScope
{
public:
    ThreadDesktopScope();
    ~ThreadDesktopScope();

    // True when |desktop| has the name of the assigned desktop (or of the initial one while none
    // is assigned); false when a name cannot be read.
    bool isSame(const Desktop& desktop) const;

    // Puts the thread on |desktop| and keeps it; a desktop named like the initial one is not
    // taken (it stays with the caller) and the thread goes back to the initial desktop. False
    // when the thread could not be moved.
    bool assign(Desktop& desktop);

    // Empty while none is assigned.
    const Desktop& assignedDesktop() const { return assigned_desktop_; }

private:
    Desktop assigned_desktop_;
    Desktop initial_desktop_;

    ThreadDesktopScope(const ThreadDesktopScope&) = delete;
    ThreadDesktopScope& operator=(const ThreadDesktopScope&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_THREAD_DESKTOP_SCOPE_H
