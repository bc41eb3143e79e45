/*
 * Takes frames from a mirror display driver through a helper that lists the changed rectangles and
 * copies them. A capture first brings helper and frame in line with the screen layout, then
 * collects the changes, takes off what no screen covers and copies the rest into the one frame,
 * whose other pixels stay from earlier captures. New desktop bounds, another screen or another
 * size go through reset(), which drops helper and frame together. The pointer has its own path and
 * makes its desktop context when first asked.
 */
#include "host/desktop_agent/win/screen_capturer_mirror.h"

#include "base/desktop/frame_aligned.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/shared_memory_frame.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/desktop/win/dfmirage_helper.h"
#include "base/desktop/win/mv2_helper.h"
#include "base/logging.h"
#include "base/win/login_session_win.h"
#include "host/desktop_agent/win/screen_capture_utils.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// The bounds of all screens together. Left and top are negative when a screen lies left of or
// above the primary one.
base::Rect virtualScreenRect()
{
    const int left = base::win::getSystemMetrics(base::win::SM_XVIRTUALSCREEN);
    const int top = base::win::getSystemMetrics(base::win::SM_YVIRTUALSCREEN);
    return base::Rect::makeXYWH(left, top,
                                base::win::getSystemMetrics(base::win::SM_CXVIRTUALSCREEN),
                                base::win::getSystemMetrics(base::win::SM_CYVIRTUALSCREEN));
}

// The MV2 driver when it is there, else DFMirage; null when neither can be attached.
std::unique_ptr<base::MirrorHelper> createHelper(const base::Rect& screen_rect)
{
    std::unique_ptr<base::MirrorHelper> helper = base::Mv2Helper::create(screen_rect);
    if (!helper)
        helper = base::DFMirageHelper::create(screen_rect);
    return helper;
}

} // namespace

ScreenCapturerMirror::ScreenCapturerMirror() : ScreenCapturer(Type::WIN_MIRROR)
{
    LOG(INFO) << "Ctor";
}

ScreenCapturerMirror::~ScreenCapturerMirror()
{
    LOG(INFO) << "Dtor";
    mouse_cursor_.reset();
    if (desktop_dc_)
        base::win::releaseDC(nullptr, desktop_dc_);
    exclude_region_.clear();
    frame_.reset();
    helper_.reset();
}

bool ScreenCapturerMirror::isSupported()
{
    uint32_t session_id = 0;
    if (!base::win::processIdToSessionId(getpid(), &session_id))
    {
        PLOG(WARNING) << "ProcessIdToSessionId failed";
        return false;
    }
    // Checked before the held helper is looked at, so a process outside the console session is
    // refused even if it attached a driver earlier.
    if (session_id != base::win::activeConsoleSessionId())
    {
        LOG(INFO) << "Mirror driver not supported for RDP sessions";
        return false;
    }
    if (helper_)
        return true;
    // Attaching is the test itself. On a capturer that has not captured yet, the first capture
    // finds desktop_rect_ still zero, drops this helper and attaches another, working out the
    // exclude region with it.
    helper_ = createHelper(virtualScreenRect());
    return helper_ != nullptr;
}

int ScreenCapturerMirror::screenCount()
{
    return base::win::getSystemMetrics(base::win::SM_CMONITORS);
}

bool ScreenCapturerMirror::screenList(ScreenList* list)
{
    return ScreenCaptureUtils::screenList(list);
}

bool ScreenCapturerMirror::selectScreen(ScreenId screen_id)
{
    if (!ScreenCaptureUtils::isScreenValid(screen_id, &current_device_key_))
    {
        LOG(ERROR) << "Invalid screen id: " << screen_id;
        return false;
    }
    // Comes after the check, so a refused ID leaves helper and frame at work. For a valid one the
    // helper has to go, because both its rectangle and the exclude region depend on the selection.
    reset();
    current_screen_id_ = screen_id;
    return true;
}

const base::Frame* ScreenCapturerMirror::captureFrame(Error* error)
{
    switchToInputDesktop();

    *error = prepareCaptureResources();
    if (*error != Error::SUCCEEDED)
        return nullptr;

    base::Region* updated_region = frame_->updatedRegion();
    // The region belongs to the frame, which is used again and still lists the changes of the
    // capture before.
    updated_region->clear();
    helper_->addUpdatedRects(updated_region);
    // Done before the copy, so that what no screen covers is neither reported nor written. Beside
    // a screen 1080 high, a change from y = 700 to 800 on one 720 high is cut off at 720.
    updated_region->subtract(exclude_region_);

    helper_->copyRegion(frame_.get(), *updated_region);

    const base::Rect screen_rect = helper_->screenRect();
    frame_->setTopLeft(base::Point(screen_rect.left() - desktop_rect_.left(),
                                   screen_rect.top() - desktop_rect_.top()));
    return frame_.get();
}

const base::MouseCursor* ScreenCapturerMirror::captureCursor()
{
    // Made on demand, so the pointer can be read before the first frame; it is kept until reset().
    if (!desktop_dc_)
    {
        desktop_dc_ = base::win::getDC(nullptr);
        if (!desktop_dc_)
        {
            LOG(WARNING) << "Unable to get desktop DC";
            return nullptr;
        }
    }
    return ScreenCaptureUtils::captureCursor(desktop_dc_, &curr_cursor_info_, &prev_cursor_info_,
                                             &mouse_cursor_);
}

base::Point ScreenCapturerMirror::cursorPosition()
{
    // Without a helper (after a reset or a failed preparation) the position is relative to the
    // virtual desktop last seen.
    const base::Point origin = helper_ ? helper_->screenRect().topLeft() : desktop_rect_.topLeft();
    base::Point position = curr_cursor_info_.screen_position;
    // The position comes from the last captureCursor(); a pointer at x = 1000 on a screen that
    // starts at 960 gives 40.
    position.translate(-origin.x(), -origin.y());
    return position;
}

// Leaves desktop_rect_ and the selection alone: prepareCaptureResources() stores the new bounds
// before it calls this and goes on to use them.
void ScreenCapturerMirror::reset()
{
    if (desktop_dc_)
    {
        base::win::releaseDC(nullptr, desktop_dc_);
        desktop_dc_ = nullptr;
    }
    helper_.reset();
    frame_.reset();
}

// Stops at the first failure and keeps what was made up to then for the next call. Only an empty
// virtual screen is TEMPORARY; a missing screen rectangle, helper or frame is PERMANENT.
ScreenCapturer::Error ScreenCapturerMirror::prepareCaptureResources()
{
    const base::Rect desktop_rect = virtualScreenRect();
    if (desktop_rect.isEmpty())
    {
        LOG(WARNING) << "Failed to get desktop rect";
        return Error::TEMPORARY;
    }
    if (desktop_rect != desktop_rect_)
    {
        desktop_rect_ = desktop_rect;
        reset();
    }

    const base::Rect screen_rect =
        ScreenCaptureUtils::screenRect(current_screen_id_, current_device_key_);
    if (screen_rect.isEmpty())
    {
        LOG(WARNING) << "Failed to get screen rect";
        return Error::PERMANENT;
    }

    // A screen can move or change size inside unchanged desktop bounds, and the helper is tied to
    // the rectangle it was created for.
    if (helper_ && helper_->screenRect() != screen_rect)
        reset();
    if (frame_ && frame_->size() != screen_rect.size())
        reset();

    if (!helper_)
    {
        helper_ = createHelper(screen_rect);
        if (!helper_)
        {
            LOG(WARNING) << "Failed to create mirror helper";
            return Error::PERMANENT;
        }
        // Needs desktop_rect_ already up to date. A new selection and new bounds both drop the
        // helper and so lead back here.
        updateExcludeRegion();
    }

    if (!frame_)
    {
        if (base::SharedMemoryFactory* factory = sharedMemoryFactory())
        {
            frame_ = base::SharedMemoryFrame::create(screen_rect.size(), base::PixelFormat::ARGB(),
                                                     factory);
        }
        else
        {
            frame_ = base::FrameAligned::create(screen_rect.size(), base::PixelFormat::ARGB());
        }
        if (!frame_)
        {
            LOG(WARNING) << "Failed to create frame";
            return Error::PERMANENT;
        }
        frame_->setCapturerType(static_cast<int32_t>(Type::WIN_MIRROR));
        // Only what the driver reports is copied in: the rest (what no screen covers, what has
        // not changed yet) starts black, not as whatever the heap held there before (an earlier
        // frame's pixels).
        std::memset(frame_->frameData(), 0,
                    static_cast<size_t>(frame_->stride()) *
                        static_cast<size_t>(screen_rect.size().height()));
    }
    return Error::SUCCEEDED;
}

// Starts with the whole bounding rectangle, moved to (0, 0), and takes away each screen. A 960 ×
// 1080 screen with a 960 × 720 one on its right leaves (960, 720) to (1920, 1080). A single
// selected screen excludes nothing.
void ScreenCapturerMirror::updateExcludeRegion()
{
    exclude_region_.clear();
    if (current_screen_id_ != kFullDesktopScreenId)
        return;

    if (desktop_rect_.width() > 0 && desktop_rect_.height() > 0)
        exclude_region_.addRect(base::Rect::makeSize(desktop_rect_.size()));

    ScreenList list;
    if (!ScreenCaptureUtils::screenList(&list))
    {
        LOG(ERROR) << "Unable to get screen list";
        return;
    }

    for (const Screen& screen : list.screens)
    {
        std::wstring key;
        // Called for the key, which screenRect() takes along with the ID. The area of a screen
        // refused here stays excluded.
        if (!ScreenCaptureUtils::isScreenValid(screen.id, &key))
            continue;
        const base::Rect screen_rect = ScreenCaptureUtils::screenRect(screen.id, key);
        // Turns desktop coordinates into frame coordinates: with a desktop that starts at -1920, a
        // screen at 0 lands at 1920.
        const int32_t left = std::abs(screen_rect.left() - desktop_rect_.left());
        const int32_t top = std::abs(screen_rect.top() - desktop_rect_.top());
        const base::Rect covered =
            base::Rect::makeXYWH(left, top, screen_rect.width(), screen_rect.height());
        if (!covered.isEmpty())
            exclude_region_.subtract(base::Region(covered));
    }
}

} // namespace host
