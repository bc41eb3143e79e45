#ifndef HOST_WIN_SCREEN_CAPTURE_UTILS_H
#define HOST_WIN_SCREEN_CAPTURE_UTILS_H

#include "base/desktop/rect.h"
#include "base/desktop/win/gdi_win.h"
#include "host/shared/screen_capturer.h"

#include <memory>
#include <string>

namespace base {
class MouseCursor;
} // namespace base

namespace host {

// The screens of the desktop as the display devices show them. A screen's id is the index at
// which the device list reports its device, so ids follow the devices and may have gaps. Every
// call reads the devices afresh.
class ScreenCaptureUtils
{
public:
    // Appends every screen of the desktop to |list|->screens; false when a display mode cannot be
    // read (the screens appended before stay).
    static bool screenList(ScreenCapturer::ScreenList* list);

    // True for kFullDesktopScreenId (|key| emptied) or an existing device (|key| receives its
    // registry key).
    static bool isScreenValid(ScreenCapturer::ScreenId screen_id, std::wstring* key);

    // The screen's rectangle in virtual-screen coordinates, for a |key| from isScreenValid; the
    // virtual screen for kFullDesktopScreenId; empty when the device cannot be read, is another
    // device than the key names, or has no readable mode.
    static base::Rect screenRect(ScreenCapturer::ScreenId screen_id, const std::wstring& key);

    // The pointer shape through GDI when it changed since |previous| (the arrow for a hidden
    // pointer), with the dots per inch of |dc|, kept in |cursor|; null when it did not change or
    // cannot be read. |current| receives the pointer's state either way; |previous| becomes it
    // once its shape was read.
    static const base::MouseCursor* captureCursor(base::win::HDC dc,
                                                  base::win::CursorInfoWin* current,
                                                  base::win::CursorInfoWin* previous,
                                                  std::unique_ptr<base::MouseCursor>* cursor);

private:
    ScreenCaptureUtils() = delete;
};

} // namespace host

#endif // HOST_WIN_SCREEN_CAPTURE_UTILS_H
