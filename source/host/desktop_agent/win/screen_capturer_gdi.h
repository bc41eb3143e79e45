#ifndef HOST_WIN_SCREEN_CAPTURER_GDI_H
#define HOST_WIN_SCREEN_CAPTURER_GDI_H

#include "base/desktop/changed_frame_pair.h"
#include "base/desktop/frame_dib.h"
#include "base/desktop/rect.h"
#include "base/desktop/win/gdi_win.h"
#include "host/shared/screen_capturer.h"

#include <memory>
#include <string>

namespace host {

// The capturer of last resort: copies the screen with BitBlt into a ring of two bitmaps (in
// shared memory when a factory is set), whose changed-frame pair keeps the 16 × 16 blocks that
// differ from the picture handed out before, and reads the pointer with GetCursorInfo. Never
// reports a permanent error. Made, used and destroyed on the capture thread; no resources are made
// before the first capture.
class ScreenCapturerGdi final : public ScreenCapturer
{
public:
    ScreenCapturerGdi();
    ~ScreenCapturerGdi() override;

    int screenCount() override;
    bool screenList(ScreenList* list) override;
    bool selectScreen(ScreenId screen_id) override;
    ScreenId currentScreen() const override { return current_screen_id_; }
    // The frame stays valid until its slot is reused two captures later, the resources are
    // rebuilt, or the capturer goes.
    const base::Frame* captureFrame(Error* error) override;
    const base::MouseCursor* captureCursor() override;
    base::Point cursorPosition() override;
    // Releases the device contexts; frames and rectangles stay.
    void reset() override;

private:
    const base::Frame* captureImage();
    bool prepareCaptureResources();
    void releaseDeviceContexts();

    ScreenId current_screen_id_ = kFullDesktopScreenId;
    std::wstring current_device_key_;
    // All zero while the resources must be rebuilt.
    base::Rect desktop_rect_;
    base::Rect screen_rect_;

    base::win::HDC desktop_dc_ = nullptr;
    base::win::HDC memory_dc_ = nullptr;

    base::ChangedFramePair<base::FrameDib> frames_;

    std::unique_ptr<base::MouseCursor> mouse_cursor_;
    base::win::CursorInfoWin curr_cursor_info_;
    base::win::CursorInfoWin prev_cursor_info_;

    // Only the first failed copy and every eleventh after it are logged.
    int bitblt_failures_ = 0;
};

} // namespace host

#endif // HOST_WIN_SCREEN_CAPTURER_GDI_H
