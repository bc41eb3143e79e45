#ifndef HOST_WIN_SCREEN_CAPTURE_UTILS_H
#define HOST_WIN_SCREEN_CAPTURE_UTILS_H

#include "base/desktop/rect.h"
#include "host/screen_capturer.h"

#include <string>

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

private:
    ScreenCaptureUtils() = delete;
};

} // namespace host

#endif // HOST_WIN_SCREEN_CAPTURE_UTILS_H
