#ifndef BASE_WIN_WINDOW_STATION_WIN_H
#define BASE_WIN_WINDOW_STATION_WIN_H

#include <cstdint>

// Desktops: each X display has one desktop, "Default", which is always the input desktop (an X
// server has no separate logon or screen-saver desktop). The display is the process's DISPLAY.
// Every thread starts on the desktop of the process's display; a thread may be set to another
// desktop handle, which must then stay open while the thread uses it.
//
// Failures answer false (or a null handle) with errno and the thread's last error set.

namespace base::win {

struct DesktopObject;
using HDESK = DesktopObject*;

// The name of the one desktop of a display.
inline constexpr wchar_t kDefaultDesktopName[] = L"Default";

// Opens the input desktop of the process's display; the caller closes it. Null with errno ENXIO
// when the process has no display.
HDESK openInputDesktop();

// The calling thread's desktop; not to be closed.
HDESK getThreadDesktop();

bool setThreadDesktop(HDESK desktop);

// Fails with errno EBUSY while a thread uses the desktop, and with EBADF for a handle that is not
// open (the thread desktop's own handle is never closed by this).
bool closeDesktop(HDESK desktop);

// The desktop's name, with its terminating zero, into |buffer| of |length| bytes. ENOBUFS when
// it does not fit.
bool getDesktopName(HDESK desktop, wchar_t* buffer, uint32_t length);

} // namespace base::win

#endif // BASE_WIN_WINDOW_STATION_WIN_H
