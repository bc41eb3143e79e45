/*
 * Moves the calling thread to another desktop and puts it back on its initial one when the scope
 * ends. An invalid assigned_desktop_ means that the thread is on the initial desktop.
 */
#include "base/win/thread_desktop_scope.h"

#include <cwchar>
#include <utility>

namespace base::win {

namespace {

// Desktop names are read into buffers of 128 characters.
constexpr size_t kNameLength = 128;

} // namespace

ThreadDesktopScope::ThreadDesktopScope() : initial_desktop_(Desktop::threadDesktop()) {}

ThreadDesktopScope::~ThreadDesktopScope()
{
    if (assigned_desktop_.isValid())
    {
        // The thread leaves the assigned desktop before that desktop is closed.
        initial_desktop_.setThreadDesktop();
        assigned_desktop_.close();
    }
    initial_desktop_.close();
}

bool ThreadDesktopScope::isSame(const Desktop& desktop) const
{
    // Desktops are compared by name, so two handles to one desktop are the same; an unreadable
    // name counts as different.
    const Desktop& current = assigned_desktop_.isValid() ? assigned_desktop_ : initial_desktop_;
    wchar_t current_name[kNameLength] = {};
    wchar_t other_name[kNameLength] = {};
    if (!current.name(current_name, sizeof(current_name)) ||
        !desktop.name(other_name, sizeof(other_name)))
    {
        return false;
    }
    return std::wcscmp(current_name, other_name) == 0;
}

bool ThreadDesktopScope::assign(Desktop& desktop)
{
    if (assigned_desktop_.isValid())
    {
        initial_desktop_.setThreadDesktop();
        assigned_desktop_.close();
    }

    wchar_t initial_name[kNameLength] = {};
    wchar_t new_name[kNameLength] = {};
    if (initial_desktop_.name(initial_name, sizeof(initial_name)) &&
        desktop.name(new_name, sizeof(new_name)) && std::wcscmp(initial_name, new_name) == 0)
    {
        // Already there after the step back, so |desktop| stays with the caller, as it does on
        // failure.
        return true;
    }

    if (!desktop.setThreadDesktop())
        return false;

    assigned_desktop_ = std::move(desktop);
    return true;
}

} // namespace base::win
