/*
 * Turns desktop duplication results into frames whose changed region is narrowed to what differs
 * from the frame handed out before. A capture takes the next of two slots, lets the controller
 * fill it, and then either hands it out or maps the failure to a temporary or permanent error.
 * Selecting a screen translates its id into the controller's output index, matching outputs to
 * display devices by name. A new selection and a failed capture both make the frame pair forget
 * its history. Listing the screens also leaves behind the rectangles and dots per inch that the
 * pointer capture looks up later.
 */
#include "host/desktop_agent/win/screen_capturer_dxgi.h"

#include "base/desktop/mouse_cursor.h"
#include "base/desktop/shared_frame.h"
#include "base/desktop/win/cursor.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "host/desktop_agent/win/screen_capture_utils.h"

#include <algorithm>

namespace host {

namespace {

// From this many failures in a row each further one is logged as over the limit.
constexpr int kMaxTemporaryErrors = 3;

// One screen per DXGI output, in the controller's order: the display device of the same name,
// or a screen of its own with an id above every device's.
bool screenListFromDeviceNames(const std::vector<std::wstring>& device_names,
                               ScreenCapturer::ScreenList* list)
{
    // The devices go into a list of their own, so the caller's list receives only screens that
    // have an output, and stays untouched when reading the devices fails.
    ScreenCapturer::ScreenList gdi_list;
    if (!ScreenCaptureUtils::screenList(&gdi_list))
    {
        LOG(WARNING) << "screenList failed";
        return false;
    }

    // Starting at -1 gives the first output without a device id 0 when there are no devices. With
    // device ids 0 and 2 it gets 3; the gap is not filled.
    ScreenCapturer::ScreenId highest = -1;
    for (const ScreenCapturer::Screen& screen : gdi_list.screens)
        highest = std::max(highest, screen.id);

    LOG(INFO) << "Device names count: " << device_names.size()
              << ", GDI count: " << gdi_list.screens.size() << ", max screen id: " << highest;

    for (size_t i = 0; i < device_names.size(); ++i)
    {
        const std::string name = base::utf8FromWide(device_names[i]);
        auto it = std::find_if(
            gdi_list.screens.begin(), gdi_list.screens.end(),
            [&](const ScreenCapturer::Screen& screen) { return screen.title == name; });
        if (it != gdi_list.screens.end())
        {
            list->screens.push_back(*it);
            LOG(INFO) << "Device '" << name << "' found in list (" << i << ")";
        }
        else
        {
            LOG(WARNING) << "Device '" << name << "' NOT found in list (" << i << ")";
            // Only the id is set here, so the title stays empty and callers can tell this screen
            // by its id alone.
            ScreenCapturer::Screen screen;
            screen.id = ++highest;
            list->screens.push_back(screen);
        }
    }
    return true;
}

// The index is the screen's position in a freshly built list. That list has one entry per device
// name in the same order, so the position is also the controller's output index. Returns -1 when
// the list cannot be built or no entry has the id.
int32_t indexFromScreenId(ScreenCapturer::ScreenId id,
                          const std::vector<std::wstring>& device_names)
{
    ScreenCapturer::ScreenList list;
    if (!screenListFromDeviceNames(device_names, &list))
    {
        LOG(WARNING) << "screenListFromDeviceNames failed";
        return -1;
    }
    for (size_t k = 0; k < list.screens.size(); ++k)
    {
        if (list.screens[k].id == id)
        {
            LOG(INFO) << "Screen with ID " << id << " found (" << list.screens[k].title << ")";
            return static_cast<int32_t>(k);
        }
    }
    LOG(WARNING) << "Screen with ID " << id << " NOT found";
    return -1;
}

} // namespace

ScreenCapturerDxgi::ScreenCapturerDxgi()
    : ScreenCapturer(Type::WIN_DXGI),
      controller_(base::make_local_shared<DxgiDuplicatorController>()),
      cursor_(std::make_unique<base::DxgiCursor>())
{
    LOG(INFO) << "Ctor";
}

ScreenCapturerDxgi::~ScreenCapturerDxgi()
{
    LOG(INFO) << "Dtor";
    // The frames are released before this object's reference to the controller, because each
    // DxgiFrame was built with that controller.
    screen_rects_.clear();
    cursor_.reset();
    frames_.clear();
    controller_.reset();
}

int ScreenCapturerDxgi::screenCount()
{
    return controller_->screenCount();
}

bool ScreenCapturerDxgi::screenList(ScreenList* list)
{
    std::vector<std::wstring> device_names;
    if (!controller_->deviceNames(&device_names))
    {
        LOG(WARNING) << "deviceNames failed";
        return false;
    }
    const bool result = screenListFromDeviceNames(device_names, list);

    // Rebuilt from the whole of the caller's list, including entries it held before the call.
    // After a failed device read nothing was added, so an empty list leaves no rectangles.
    screen_rects_.clear();
    for (const Screen& screen : list->screens)
    {
        screen_rects_.push_back(
            {base::Rect::makeXYWH(screen.position.x(), screen.position.y(),
                                  screen.resolution.width(), screen.resolution.height()),
             screen.dpi});
    }
    return result;
}

bool ScreenCapturerDxgi::selectScreen(ScreenId screen_id)
{
    LOG(INFO) << "Select screen with ID: " << screen_id;
    if (screen_id == kFullDesktopScreenId)
    {
        // -1 stands for the whole desktop. No id has to be looked up, so this selection cannot
        // fail.
        monitor_index_ = -1;
        screen_id_ = kFullDesktopScreenId;
        frames_.forget();
        return true;
    }

    std::vector<std::wstring> device_names;
    if (!controller_->deviceNames(&device_names))
    {
        LOG(WARNING) << "deviceNames failed";
        return false;
    }
    const int32_t index = indexFromScreenId(screen_id, device_names);
    // An unknown id returns before a member changes, so the former selection stays in force.
    if (index == -1)
    {
        LOG(WARNING) << "indexFromScreenId failed";
        return false;
    }
    monitor_index_ = index;
    screen_id_ = screen_id;
    // The last frame handed out may show another part of the desktop, so the next one must not be
    // compared with it.
    frames_.forget();
    return true;
}

const base::Frame* ScreenCapturerDxgi::captureFrame(Error* error)
{
    switchToInputDesktop();

    // Held by reference, so that a frame created on first use stays in the pair and is reused two
    // captures later.
    std::unique_ptr<DxgiFrame>& slot = frames_.advance();
    if (!slot)
        slot = std::make_unique<DxgiFrame>(controller_, sharedMemoryFactory());

    // The other slot is the picture before only when it was handed out just before.
    const DxgiFrame* other = frames_.other();
    // Areas left from the capture before must go: handOutCurrent() would subtract them from this
    // frame's region, and real changes there would not be reported.
    catch_up_.unchanged.clear();
    catch_up_.previous = frames_.otherHandedOutLast() && other && other->frame()
                             ? other->frame()->underlyingFrame()
                             : nullptr;

    using Result = DxgiDuplicatorController::Result;
    const Result result =
        controller_->doDuplicate(slot.get(), cursor_.get(), monitor_index_, &catch_up_);
    if (result != Result::SUCCEEDED)
    {
        // This call hands out no frame, so the next capture must not treat the other slot as the
        // picture just before it.
        frames_.forget();
        LOG(ERROR) << "DxgiDuplicatorController failed to capture desktop, error code "
                   << DxgiDuplicatorController::resultToString(result);
    }

    switch (result)
    {
        case Result::SUCCEEDED:
            error_count_ = 0;
            *error = Error::SUCCEEDED;
            handOutCurrent();
            return slot->frame();

        case Result::UNSUPPORTED_SESSION:
            LOG(ERROR) << "Current binary is running on a session not supported by DirectX "
                          "screen capturer";
            *error = Error::PERMANENT;
            return nullptr;

        case Result::FRAME_PREPARE_FAILED:
            LOG(ERROR) << "Failed to allocate a new Frame";
            *error = Error::PERMANENT;
            return nullptr;

        case Result::INVALID_MONITOR_ID:
            LOG(ERROR) << "Invalid monitor id " << monitor_index_;
            *error = Error::PERMANENT;
            return nullptr;

        case Result::INITIALIZATION_FAILED:
        case Result::DUPLICATION_FAILED:
        default:
            // Only a success resets the count, so it holds failures in a row: the first two do not
            // log the limit, the third and later ones do. The error stays temporary however high
            // the count gets.
            if (++error_count_ >= kMaxTemporaryErrors)
                LOG(ERROR) << "The capture errors limit exceeded";
            *error = Error::TEMPORARY;
            return nullptr;
    }
}

const base::MouseCursor* ScreenCapturerDxgi::captureCursor()
{
    base::MouseCursor* cursor = cursor_->mouseCursor();
    if (!cursor)
        return nullptr;

    // The rectangles come from the last screenList() call. A pointer outside them, or a list not
    // read yet, leaves the cursor's dots per inch as they are.
    const base::Point& position = cursor_->nativePosition();
    for (const ScreenRect& screen : screen_rects_)
    {
        if (screen.rect.contains(position.x(), position.y()))
            cursor->dpi() = screen.dpi;
    }
    return cursor;
}

base::Point ScreenCapturerDxgi::cursorPosition()
{
    return cursor_->position();
}

void ScreenCapturerDxgi::reset()
{
    frames_.clear();
}

void ScreenCapturerDxgi::handOutCurrent()
{
    // The slot's region holds everything that changed since that slot was filled last: what
    // changed since the other slot was handed out lies inside it. A frame without shared memory
    // is dropped by its reader, never seen, so the viewer's picture is not in it.
    base::SharedFrame* frame = frames_.current()->frame();
    if (!frame)
    {
        frames_.forget();
        return;
    }
    // The other slot is still empty on the first capture. The areas in catch_up_.unchanged were
    // gathered against catch_up_.previous, so they may be subtracted only while the other slot
    // holds that very frame, which the pointer comparison below checks.
    const DxgiFrame* other = frames_.other();
    const base::SharedFrame* previous = other ? other->frame() : nullptr;
    if (previous && !previous->sharedMemory() && sharedMemoryFactory())
        previous = nullptr;
    // What this capture knows to hold that frame's pixels is not compared: only what changed
    // since. After a change the other slot catches up on all of it and reports nothing, without
    // reading both frames through again.
    if (previous && frames_.otherHandedOutLast() &&
        previous->underlyingFrame() == catch_up_.previous)
        frame->updatedRegion()->subtract(catch_up_.unchanged);
    frames_.handOut(frame, previous);
}

} // namespace host
