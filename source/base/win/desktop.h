#ifndef BASE_WIN_DESKTOP_H
#define BASE_WIN_DESKTOP_H

#include <cstdint>

#include "base/win/window_station_win.h"

namespace base {

// A desktop handle and whether this object opened it (and so closes it). Movable (the source
// becomes empty), not copyable.
class Desktop
{
public:
    Desktop() = default;
    Desktop(Desktop&& other) noexcept;
    Desktop& operator=(Desktop&& other) noexcept;
    ~Desktop();

    // The desktop that receives user input, owned; empty (logged) on failure.
    static Desktop inputDesktop();
    // The calling thread's desktop, not owned; empty (logged) on failure.
    static Desktop threadDesktop();

    // The desktop's name into |name|, a buffer of |length| bytes. False for an empty desktop,
    // and (logged) when the name cannot be read.
    bool name(wchar_t* name, uint32_t length) const;

    bool isValid() const { return desktop_ != nullptr; }

    // Makes this desktop the calling thread's; false (logged) on failure.
    bool setThreadDesktop() const;

    // Closes an owned handle; the object is empty afterwards in every case.
    void close();

private:
    Desktop(win::HDESK desktop, bool own) : desktop_(desktop), own_(own) {}

    win::HDESK desktop_ = nullptr;
    bool own_ = false;

    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
};

} // namespace base

#endif // BASE_WIN_DESKTOP_H
