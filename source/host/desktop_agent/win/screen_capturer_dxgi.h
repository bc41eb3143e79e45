#ifndef HOST_WIN_SCREEN_CAPTURER_DXGI_H
#define HOST_WIN_SCREEN_CAPTURER_DXGI_H

#include "base/desktop/changed_frame_pair.h"
#include "base/desktop/point.h"
#include "base/desktop/rect.h"
#include "base/memory/local_shared_ptr.h"
#include "host/shared/screen_capturer.h"
#include "host/desktop_agent/win/dxgi_duplicator_controller.h"
#include "host/desktop_agent/win/dxgi_frame.h"

#include <memory>
#include <vector>

namespace base {
class DxgiCursor;
} // namespace base

namespace host {

// Captures through desktop duplication: only what the duplication reports changed is copied,
// into two frames used in turn. Screen ids are those of the display devices; an output the
// devices do not list gets an id above theirs.
//
// Each frame still gets every change it missed while the other was filled; the changed-frame pair
// narrows that damage to the blocks that differ from the frame handed out before it, as for every
// capturer: a change is sent once, and a frame in which nothing differs reports nothing.
class ScreenCapturerDxgi final : public ScreenCapturer
{
public:
    ScreenCapturerDxgi();
    ~ScreenCapturerDxgi() override;

    int screenCount() override;
    bool screenList(ScreenList* list) override;
    bool selectScreen(ScreenId screen_id) override;
    ScreenId currentScreen() const override { return screen_id_; }
    const base::Frame* captureFrame(Error* error) override;
    const base::MouseCursor* captureCursor() override;
    base::Point cursorPosition() override;
    void reset() override;

    // For the capturer choice, which initializes it eagerly.
    DxgiDuplicatorController* controller() const { return controller_.get(); }

private:
    // Hands out the current slot's frame, its changed region narrowed to what differs from the
    // frame handed out before it.
    void handOutCurrent();

    struct ScreenRect
    {
        base::Rect rect;
        base::Point dpi;
    };

    base::local_shared_ptr<DxgiDuplicatorController> controller_;
    int32_t monitor_index_ = -1;
    int32_t error_count_ = 0;
    ScreenId screen_id_ = kFullDesktopScreenId;
    base::ChangedFramePair<DxgiFrame> frames_;
    std::unique_ptr<base::DxgiCursor> cursor_;
    std::vector<ScreenRect> screen_rects_;
    // What the capture in progress copied from the frame handed out before it.
    CatchUp catch_up_;
};

} // namespace host

#endif // HOST_WIN_SCREEN_CAPTURER_DXGI_H
