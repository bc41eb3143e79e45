#ifndef HOST_WIN_SCREEN_CAPTURER_GDI_H
#define HOST_WIN_SCREEN_CAPTURER_GDI_H

#include "base/desktop/rect.h"
#include "base/desktop/win/gdi_win.h"
#include "host/shared/screen_capturer.h"

#include <array>
#include <memory>
#include <string>

namespace base {
class Differ;
class FrameDib;
} // namespace base

namespace host {

// The capturer of last resort: copies the screen with BitBlt into a ring of two bitmaps (in
// shared memory when a factory is set), finds the changed 16 × 16 blocks against the previous
// picture, and reads the pointer with GetCursorInfo. Never reports a permanent error. Made, used
// and destroyed on the capture thread; no resources are made before the first capture.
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
    // Releases the device contexts; frames, differ and rectangles stay.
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
    std::unique_ptr<base::Differ> differ_;

    base::win::HDC desktop_dc_ = nullptr;
    base::win::HDC memory_dc_ = nullptr;

    int32_t current_frame_index_ = 0;
    std::array<std::unique_ptr<base::FrameDib>, 2> frames_;

    std::unique_ptr<base::MouseCursor> mouse_cursor_;
    base::win::CursorInfoWin curr_cursor_info_;
    base::win::CursorInfoWin prev_cursor_info_;

    // Only the first failed copy and every eleventh after it are logged.
    int bitblt_failures_ = 0;
};

} // namespace host

#endif // HOST_WIN_SCREEN_CAPTURER_GDI_H
