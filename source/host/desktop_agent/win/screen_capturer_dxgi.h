#ifndef HOST_WIN_SCREEN_CAPTURER_DXGI_H
#define HOST_WIN_SCREEN_CAPTURER_DXGI_H

#include "base/desktop/changed_block_filter.h"
#include "base/desktop/point.h"
#include "base/desktop/rect.h"
#include "base/memory/local_shared_ptr.h"
#include "host/shared/screen_capturer.h"
#include "host/desktop_agent/win/dxgi_duplicator_controller.h"

#include <array>
#include <memory>
#include <vector>

namespace base {
class DxgiCursor;
} // namespace base

namespace host {

class DxgiFrame;

// Captures through desktop duplication: only what the duplication reports changed is copied,
// into two frames used in turn. Screen ids are those of the display devices; an output the
// devices do not list gets an id above theirs.
//
// Each frame still gets every change it missed while the other was filled, but it reports as
// changed only the blocks that differ from the frame handed out before it (a band of the damage
// that mostly changed goes whole, which compresses better): a change is sent once, and a frame in
// which nothing differs reports nothing.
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
    // Narrows the changed region of the frame in |index| to what differs from the frame
    // handed out before it.
    void narrowToChanges(int32_t index);

    struct ScreenRect
    {
        base::Rect rect;
        base::Point dpi;
    };

    base::local_shared_ptr<DxgiDuplicatorController> controller_;
    int32_t monitor_index_ = -1;
    int32_t error_count_ = 0;
    ScreenId screen_id_ = kFullDesktopScreenId;
    int32_t frame_index_ = 0;
    std::array<std::unique_ptr<DxgiFrame>, 2> frames_;
    std::unique_ptr<base::DxgiCursor> cursor_;
    std::vector<ScreenRect> screen_rects_;
    // The slot of the frame handed out last, or -1 when the next frame has nothing to be
    // compared with (none handed out, or a failure, reset or screen change since).
    int32_t handed_out_index_ = -1;
    // What the capture in progress copied from the frame handed out before it.
    CatchUp catch_up_;
    base::ChangedBlockFilter changed_blocks_;
};

} // namespace host

#endif // HOST_WIN_SCREEN_CAPTURER_DXGI_H
