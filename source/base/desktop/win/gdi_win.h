#ifndef BASE_DESKTOP_WIN_GDI_WIN_H
#define BASE_DESKTOP_WIN_GDI_WIN_H

#include "base/desktop/point.h"
#include "base/desktop/win/gdi_cursor_win.h"
#include "base/win/message_queue_win.h"

#include <cstdint>

// Our stand-in for the GDI calls of the screen capturer, over the session's desktop backend
// (DesktopBackend::forProcess, base/desktop/desktop_backend.h):
//
// - GetDC of no window is the whole screen; a compatible memory context draws into the DIB
//   section selected into it.
// - BitBlt from the screen into a memory context takes a picture of the whole desktop from the
//   screen context's frame source (made at its first copy, again after the source ended), which
//   brings the picture it keeps up to date with what changed (on X only the areas XDamage
//   reported are read), and copies the area into the bitmap. Only what the capturer asks is
//   done: a copy of the whole bitmap, of 32-bit pixels laid out like the screen's (ARGB), from an
//   area inside the screen; anything else, or a picture the source cannot give (the screen
//   changed size), fails and leaves the bitmap as it was. CAPTUREBLT changes nothing: the
//   pictures show what the screen shows.
// - GetCursorInfo: the pointer's shape and position from a whole-desktop frame source of the
//   calling thread (FrameSource::updateCursor, no picture taken). A wholly transparent shape (how
//   X clients hide the pointer) is not showing (flags 0, no handle). One shape keeps one handle:
//   a handle stays valid while its shape is one of the last kCursorHandles seen by the thread.
// - LoadCursorW(IDC_ARROW): a monochrome arrow of our own.
// - GetDeviceCaps(LOGPIXELSX, LOGPIXELSY): the dots per inch of the desktop's first monitor (on
//   X the screen's "Xft.dpi" resource, else 96).
//
// Failures answer null or false with the thread's last error set (ENXIO without a desktop that
// gives pictures).

namespace base::win {

class DibSectionWin;

// Null without a desktop. Only |window| null (the whole screen) is supported.
HDC getDC(HWND window);
int releaseDC(HWND window, HDC dc);

// A memory context on the same desktop as |dc| (or the process's for null); null without a
// desktop.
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
