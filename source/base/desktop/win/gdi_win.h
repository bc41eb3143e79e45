#ifndef BASE_DESKTOP_WIN_GDI_WIN_H
#define BASE_DESKTOP_WIN_GDI_WIN_H

#include "base/desktop/point.h"
#include "base/desktop/win/gdi_cursor_win.h"
#include "base/win/message_queue_win.h"

#include <cstdint>

// Our stand-in for the GDI calls of the screen capturer, over the process's X display (the
// calling thread's connection, thread_display_win.h):
//
// - GetDC of no window is the whole screen; a compatible memory context draws into the DIB
//   section selected into it.
// - BitBlt from the screen into a memory context reads the root window with MIT-SHM straight
//   into the bitmap's own pages (its shared-memory block or its memfd, which the server maps
//   once per bitmap and keeps until the bitmap goes): no copy. Only what the capturer asks is
//   done: a copy of the whole bitmap, of 32-bit pixels laid out like the screen's (ARGB), from an
//   area inside the screen; anything else, or a read the server refuses (the screen shrank
//   before the read), fails. CAPTUREBLT changes nothing: X reads what the screen shows.
// - GetCursorInfo: the X server's cursor image (XFixes) and pointer position. A cursor whose
//   image is wholly transparent (how X clients hide the pointer) is not showing (flags 0, no
//   handle). The same X cursor keeps one handle: a handle stays valid while the cursor is one of
//   the last kCursorHandles seen by the thread.
// - LoadCursorW(IDC_ARROW): a monochrome arrow of our own.
// - GetDeviceCaps(LOGPIXELSX, LOGPIXELSY): the screen's effective dots per inch ("Xft.dpi" of
//   its resources, else 96).
//
// Failures answer null or false with the thread's last error set (ENXIO without a display).

namespace base::win {

class DibSectionWin;

// Null without a display. Only |window| null (the whole screen) is supported.
HDC getDC(HWND window);
int releaseDC(HWND window, HDC dc);

// A memory context on the same display as |dc| (or the thread's display for null); null without
// a display.
HDC createCompatibleDC(HDC dc);

// Deletes a context made by createCompatibleDC or createDCW; false for null.
bool deleteDC(HDC dc);

// Selects |bitmap| into a memory context and answers the one selected before (null for none,
// and on failure).
DibSectionWin* selectObject(HDC dc, DibSectionWin* bitmap);

inline constexpr uint32_t SRCCOPY = 0x00CC0020;
inline constexpr uint32_t CAPTUREBLT = 0x40000000;

bool bitBlt(HDC dest, int x, int y, int width, int height, HDC source, int source_x, int source_y,
            uint32_t rop);

inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;

// 0 for other indexes.
int getDeviceCaps(HDC dc, int index);

inline constexpr uint32_t CURSOR_SHOWING = 0x1;
inline constexpr uint32_t CURSOR_SUPPRESSED = 0x2;

struct CursorInfoWin
{
    static constexpr uint32_t kSize = 24;

    uint32_t size = 0;
    uint32_t flags = 0;
    HCURSOR cursor = nullptr;
    Point screen_position;
};

// How many cursor handles a thread keeps valid.
inline constexpr size_t kCursorHandles = 16;

// |info|'s size must be kSize.
bool getCursorInfo(CursorInfoWin* info);

inline constexpr uint32_t IDC_ARROW = 32512;

// A system cursor (IDC_ARROW only); never to be freed.
HCURSOR loadCursorW(HMODULE module, uint32_t cursor_id);

} // namespace base::win

#endif // BASE_DESKTOP_WIN_GDI_WIN_H
