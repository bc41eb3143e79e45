#ifndef HOST_WIN_SCREEN_CAPTURER_MIRROR_H
#define HOST_WIN_SCREEN_CAPTURER_MIRROR_H

#include "base/desktop/rect.h"
#include "base/desktop/region.h"
#include "base/desktop/win/gdi_win.h"
#include "host/shared/screen_capturer.h"

#include <memory>
#include <string>

namespace base {
class Frame;
class MirrorHelper;
class MouseCursor;
} // namespace base

namespace host {

// Captures through a mirror display driver (MV2 first, else DFMirage): the driver keeps a copy of
// the screen and lists what changed, and only that is copied into the one frame. Of the whole
// desktop, the parts of its bounding rectangle that no screen covers never count as changed.
//
// Inert on Linux: ScreenCapturer::create tries it on an X desktop only when WIN_MIRROR is asked
// for (DXGI, then GDI, otherwise), and then finds no driver unless a test has registered the
// simulated one (base/desktop/win/mirror_driver_win.h). It stays because the capture design keeps
// it as the mirror-driver path beside DXGI and GDI; screen_capturer_mirror_unittest.cc runs it.
class ScreenCapturerMirror final : public ScreenCapturer
{
public:
    ScreenCapturerMirror();
    ~ScreenCapturerMirror() override;

    // True when a mirror driver can be attached in this session.
    bool isSupported();

    int screenCount() override;
    bool screenList(ScreenList* list) override;
    bool selectScreen(ScreenId screen_id) override;
    ScreenId currentScreen() const override { return current_screen_id_; }
    const base::Frame* captureFrame(Error* error) override;
    const base::MouseCursor* captureCursor() override;
    base::Point cursorPosition() override;
    void reset() override;

private:
    Error prepareCaptureResources();
    void updateExcludeRegion();

    std::unique_ptr<base::MirrorHelper> helper_;
    std::unique_ptr<base::Frame> frame_;
    ScreenId current_screen_id_ = kFullDesktopScreenId;
    std::wstring current_device_key_;
    base::Rect desktop_rect_;
    base::Region exclude_region_;
    base::win::HDC desktop_dc_ = nullptr;
    std::unique_ptr<base::MouseCursor> mouse_cursor_;
    base::win::CursorInfoWin curr_cursor_info_;
    base::win::CursorInfoWin prev_cursor_info_;
};

} // namespace host

#endif // HOST_WIN_SCREEN_CAPTURER_MIRROR_H
