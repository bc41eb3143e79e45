/*
 * Copies the selected screen from the desktop's device context into a bitmap held by a memory
 * context. Each capture steps the frame pair, compares the virtual screen's bounds with
 * desktop_rect_, looks up the screen's rectangle, fills the current slot and hands it out beside
 * the other slot for comparison. Selecting a screen empties desktop_rect_, so that the next
 * capture makes contexts and frames anew. The pointer is read through the same desktop context, so
 * a capture has to come before captureCursor().
 */
#include "host/desktop_agent/win/screen_capturer_gdi.h"

#include "base/desktop/mouse_cursor.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/win/cursor.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/logging.h"
#include "host/desktop_agent/win/screen_capture_utils.h"

#include <utility>

namespace host {

namespace {

// A failed copy is logged when the counter is 0; it wraps after this many.
constexpr int kMaxBitBltFailuresBeforeLog = 10;

} // namespace

ScreenCapturerGdi::ScreenCapturerGdi() : ScreenCapturer(Type::WIN_GDI)
{
    LOG(INFO) << "Ctor";
}

ScreenCapturerGdi::~ScreenCapturerGdi()
{
    LOG(INFO) << "Dtor";
    mouse_cursor_.reset();
    // No frame's bitmap is selected any more, since captureImage() puts the old one back on both
    // ways out; the frames can therefore go before the contexts.
    frames_.clear();
    releaseDeviceContexts();
}

int ScreenCapturerGdi::screenCount()
{
    return base::win::getSystemMetrics(base::win::SM_CMONITORS);
}

bool ScreenCapturerGdi::screenList(ScreenList* list)
{
    return ScreenCaptureUtils::screenList(list);
}

bool ScreenCapturerGdi::selectScreen(ScreenId screen_id)
{
    LOG(INFO) << "Select screen with ID: " << screen_id;
    if (!ScreenCaptureUtils::isScreenValid(screen_id, &current_device_key_))
    {
        LOG(WARNING) << "Invalid screen";
        return false;
    }
    // The next capture rebuilds everything.
    desktop_rect_ = base::Rect();
    // Set only after the check, so that after a refusal currentScreen() still names the earlier
    // screen.
    current_screen_id_ = screen_id;
    return true;
}

const base::Frame* ScreenCapturerGdi::captureFrame(Error* error)
{
    switchToInputDesktop();
    // Null stands for every failure: no memory context, an empty screen rectangle, no frame buffer
    // or a failed copy.
    const base::Frame* frame = captureImage();
    *error = frame ? Error::SUCCEEDED : Error::TEMPORARY;
    return frame;
}

const base::MouseCursor* ScreenCapturerGdi::captureCursor()
{
    if (!desktop_dc_)
        return nullptr;
    return ScreenCaptureUtils::captureCursor(desktop_dc_, &curr_cursor_info_, &prev_cursor_info_,
                                             &mouse_cursor_);
}

base::Point ScreenCapturerGdi::cursorPosition()
{
    // Both rectangles date from the last capture and the pointer from the last captureCursor().
    // With the pointer at (1000, 300) and a screen that starts at (960, 0) the result is (40,
    // 300).
    const base::Point& origin = current_screen_id_ == kFullDesktopScreenId ? desktop_rect_.topLeft()
                                                                           : screen_rect_.topLeft();
    base::Point position = curr_cursor_info_.screen_position;
    position.translate(-origin.x(), -origin.y());
    return position;
}

void ScreenCapturerGdi::reset()
{
    releaseDeviceContexts();
}

// Leaves both handles null, so a repeated call does nothing; prepareCaptureResources() calls it
// twice when the desktop has changed.
void ScreenCapturerGdi::releaseDeviceContexts()
{
    if (desktop_dc_)
    {
        base::win::releaseDC(nullptr, desktop_dc_);
        desktop_dc_ = nullptr;
    }
    if (memory_dc_)
    {
        base::win::deleteDC(memory_dc_);
        memory_dc_ = nullptr;
    }
}

bool ScreenCapturerGdi::prepareCaptureResources()
{
    // The origin is negative when a screen lies left of or above the primary one, so the far edges
    // are origin plus size: left -1920 and width 3840 give right 1920.
    const int left = base::win::getSystemMetrics(base::win::SM_XVIRTUALSCREEN);
    const int top = base::win::getSystemMetrics(base::win::SM_YVIRTUALSCREEN);
    const base::Rect desktop_rect = base::Rect::makeLTRB(
        left, top, left + base::win::getSystemMetrics(base::win::SM_CXVIRTUALSCREEN),
        top + base::win::getSystemMetrics(base::win::SM_CYVIRTUALSCREEN));

    if (desktop_rect != desktop_rect_)
    {
        LOG(INFO) << "Desktop rect changed from " << desktop_rect_ << " to " << desktop_rect;
        releaseDeviceContexts();
        desktop_rect_ = base::Rect();
    }

    if (!desktop_dc_)
    {
        // A memory context left from a try without a screen context goes first.
        releaseDeviceContexts();
        desktop_dc_ = base::win::getDC(nullptr);
        memory_dc_ = base::win::createCompatibleDC(desktop_dc_);
        if (!memory_dc_)
        {
            LOG(WARNING) << "CreateCompatibleDC failed";
            return false;
        }
        // Stored only once the memory context exists: after a failure the rectangle stays zero,
        // and the next call on a desktop with a size starts over.
        desktop_rect_ = desktop_rect;
        frames_.clear();
    }
    return true;
}

const base::Frame* ScreenCapturerGdi::captureImage()
{
    // Steps to the slot that the previous capture did not use, so the picture handed out then
    // stays whole during this copy. A failed capture takes its turn too.
    frames_.advance();
    if (!prepareCaptureResources())
        return nullptr;

    // Looked up each time, because a screen can move or change size while the bounds of the whole
    // desktop stay the same.
    screen_rect_ = ScreenCaptureUtils::screenRect(current_screen_id_, current_device_key_);
    if (screen_rect_.isEmpty())
    {
        LOG(WARNING) << "Failed to get screen rect";
        return nullptr;
    }

    const base::Size size = screen_rect_.size();
    // Rebuilt resources start the pair again.
    std::unique_ptr<base::FrameDib>& slot = frames_.current();
    if (!slot || slot->size() != size)
    {
        std::unique_ptr<base::FrameDib> frame =
            base::FrameDib::create(size, base::PixelFormat::ARGB(), sharedMemoryFactory());
        if (!frame)
        {
            LOG(WARNING) << "Failed to create frame buffer";
            return nullptr;
        }
        frame->setCapturerType(static_cast<int32_t>(type()));
        slot = std::move(frame);
    }

    base::FrameDib* current = slot.get();

    // bitBlt writes to whichever bitmap is selected. The context's own one is kept and put back
    // afterwards, as GDI does not delete a bitmap that is still selected.
    base::win::DibSectionWin* old_bitmap = base::win::selectObject(memory_dc_, current->bitmap());
    if (!base::win::bitBlt(memory_dc_, 0, 0, size.width(), size.height(), desktop_dc_,
                           screen_rect_.left(), screen_rect_.top(),
                           base::win::SRCCOPY | base::win::CAPTUREBLT))
    {
        // Failures 1 to 10 raise the counter to 10 and the eleventh sets it back to 0, so failures
        // 1, 12 and 23 are logged. A good copy in between does not reset it.
        if (bitblt_failures_ == 0)
            LOG(WARNING) << "BitBlt failed";
        if (++bitblt_failures_ > kMaxBitBltFailuresBeforeLog)
            bitblt_failures_ = 0;
        base::win::selectObject(memory_dc_, old_bitmap);
        return nullptr;
    }
    base::win::selectObject(memory_dc_, old_bitmap);
    current->setTopLeft(base::Point(screen_rect_.left() - desktop_rect_.left(),
                                    screen_rect_.top() - desktop_rect_.top()));

    // The copy tells nothing of what changed: the pair compares the whole picture.
    current->updatedRegion()->clear();
    current->updatedRegion()->addRect(base::Rect::makeSize(size));
    // Narrows the region set above: an unchanged screen ends with an empty one, while the first
    // picture after a rebuild keeps the whole.
    frames_.handOut(current, frames_.other());
    return current;
}

} // namespace host
