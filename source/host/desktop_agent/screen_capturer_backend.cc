/*
 * Turns the frame sources of a desktop backend into a screen capturer. captureFrame() makes a
 * source for the selected screen when there is none, has it paint into a slot of the frame pair,
 * marks the area that may differ and returns the frame placed relative to the desktop's corner. A
 * new screen choice, reset() and a source that ends or is stopped go through dropSource(), which
 * clears the source, the monitor layout and the remembered frames together, so that the next
 * source starts from nothing.
 */
#include "host/desktop_agent/screen_capturer_backend.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/frame_aligned.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/shared_memory_frame.h"
#include "base/logging.h"

namespace host {

namespace {

ScreenCapturer::Type typeOf(const base::DesktopBackend& backend)
{
    // The desktop's own kind, however its pictures are read.
    switch (backend.kind())
    {
        case base::DesktopKind::X11:
            return ScreenCapturer::Type::LINUX_X11;
        case base::DesktopKind::WAYLAND:
            return ScreenCapturer::Type::LINUX_WAYLAND;
        case base::DesktopKind::NONE:
            break;
    }
    // Reached for NONE and for a value the switch does not list.
    return ScreenCapturer::Type::DEFAULT;
}

// Both kinds of frame use ARGB, so a source paints them alike. The result may be null, which the
// caller checks.
std::unique_ptr<base::Frame> createFrame(const base::Size& size, base::SharedMemoryFactory* factory)
{
    if (factory)
        return base::SharedMemoryFrame::create(size, base::PixelFormat::ARGB(), factory);
    return base::FrameAligned::create(size, base::PixelFormat::ARGB());
}

} // namespace

// The base class is initialized before the members, so typeOf() reads |backend| while it still
// holds the pointer. It must not be null.
ScreenCapturerBackend::ScreenCapturerBackend(std::shared_ptr<base::DesktopBackend> backend)
    : ScreenCapturer(typeOf(*backend)), backend_(std::move(backend))
{}

ScreenCapturerBackend::~ScreenCapturerBackend() = default;

// Made on first use and kept until dropSource(). A failure is not remembered: the next call tries
// again.
base::MonitorLayout* ScreenCapturerBackend::layout()
{
    if (!layout_)
        layout_ = backend_->createMonitorLayout();
    return layout_.get();
}

// Asked anew at each call, so the count follows the monitors. A layout that cannot be read counts
// as 0 screens.
int ScreenCapturerBackend::screenCount()
{
    if (!layout())
        return 0;
    std::optional<std::vector<base::DesktopMonitor>> monitors = layout_->monitors();
    return monitors ? static_cast<int>(monitors->size()) : 0;
}

// Appends to |list| without clearing it. On false the list is as it was.
bool ScreenCapturerBackend::screenList(ScreenList* list)
{
    if (!layout())
        return false;
    std::optional<std::vector<base::DesktopMonitor>> monitors = layout_->monitors();
    if (!monitors)
        return false;
    for (const base::DesktopMonitor& monitor : *monitors)
    {
        Screen& screen = list->screens.emplace_back();
        screen.id = monitor.id;
        screen.title = monitor.name;
        screen.position = monitor.rect.topLeft();
        screen.resolution = monitor.rect.size();
        screen.dpi = monitor.dpi;
        screen.is_primary = monitor.primary;
    }
    return true;
}

// The full desktop is accepted without asking the layout; another id must be among the monitors
// now. On false the old choice and its source stay.
bool ScreenCapturerBackend::selectScreen(ScreenId screen_id)
{
    LOG(INFO) << "Select screen with ID: " << screen_id;
    if (screen_id != kFullDesktopScreenId)
    {
        ScreenList list;
        if (!screenList(&list))
            return false;
        bool found = false;
        for (const Screen& screen : list.screens)
            found = found || screen.id == screen_id;
        if (!found)
        {
            LOG(WARNING) << "Invalid screen";
            return false;
        }
    }
    current_screen_id_ = screen_id;
    // captureFrame() makes a source only where there is none, so the old screen's would otherwise
    // go on being captured.
    dropSource();
    return true;
}

const base::Frame* ScreenCapturerBackend::captureFrame(Error* error)
{
    switchToInputDesktop();
    if (!backend_->supports(base::DesktopFacility::FRAMES))
    {
        if (!unsupported_logged_)
            LOG(WARNING) << backend_->unsupported(base::DesktopFacility::FRAMES);
        unsupported_logged_ = true;
        *error = Error::PERMANENT;
        return nullptr;
    }

    *error = Error::TEMPORARY;
    // The person's stop holds until a new sharing begins (reset()).
    if (sharing_stopped_)
        return nullptr;
    // The error is TEMPORARY by now, so the null returns below keep it unless they set their own.
    if (!source_)
    {
        source_ = backend_->createFrameSource(current_screen_id_ == kFullDesktopScreenId
                                                  ? base::DesktopBackend::kWholeDesktop
                                                  : current_screen_id_);
        if (!source_)
        {
            // Logged once for a run of failures; a source that is made clears the flag.
            if (!source_failure_logged_)
                LOG(WARNING) << "No frames from the " << base::desktopKindName(backend_->kind())
                             << " desktop now";
            source_failure_logged_ = true;
            return nullptr;
        }
        source_failure_logged_ = false;
        frames_.forget();
        if (on_picture_)
            source_->watchPictures(on_picture_);
        // Frames lie on the virtual desktop relative to its top-left corner.
        desktop_origin_ = layout() ? layout_->desktopRect().topLeft() : base::Point();
    }

    const base::Rect rect = source_->rect();
    // A reference, so that a frame created below stays in the pair and is painted again later.
    std::unique_ptr<base::Frame>& slot = frames_.advance();
    if (!slot || slot->size() != rect.size())
    {
        slot = createFrame(rect.size(), sharedMemoryFactory());
        if (!slot)
        {
            LOG(WARNING) << "Failed to create frame buffer";
            return nullptr;
        }
        slot->setCapturerType(static_cast<int32_t>(type()));
    }

    switch (source_->captureFrame(slot.get()))
    {
        case base::FrameSource::Result::CAPTURED:
            break;
        case base::FrameSource::Result::TEMPORARY_ERROR:
            // The slot may be painted in part, so the next picture is told whole instead of being
            // compared.
            frames_.forget();
            return nullptr;
        case base::FrameSource::Result::PERMANENT_ERROR:
            LOG(INFO) << "The frame source ended; the next capture makes a new one";
            dropSource();
            return nullptr;
        case base::FrameSource::Result::STOPPED:
            dropSource();
            sharing_stopped_ = true;
            *error = Error::STOPPED;
            return nullptr;
    }

    base::Frame* current = slot.get();
    // The damage told: what the source reports changed, else where it says the picture may differ
    // from the one before, else the whole picture. The pair keeps what really differs.
    if (!source_->reportsChanges())
    {
        base::Region* region = current->updatedRegion();
        region->clear();
        // The source's damage is relative to its previous picture, so it serves only when the
        // other slot holds the frame handed out last. After forget() the whole picture is marked.
        const base::Region* damage = frames_.otherHandedOutLast() ? source_->damage() : nullptr;
        if (damage)
            region->addRegion(*damage);
        else
            region->addRect(base::Rect::makeSize(current->size()));
    }
    // Must follow the marking above: the region is what the pair narrows.
    frames_.handOut(current, frames_.other());

    // A source at (100, 50) on a desktop whose corner is (-1920, 0) gives a frame at (2020, 50).
    current->setTopLeft(
        base::Point(rect.left() - desktop_origin_.x(), rect.top() - desktop_origin_.y()));

    // Without a position from the source the last known one stays.
    if (std::optional<base::Point> position = source_->cursorPosition())
        cursor_position_ = *position;
    *error = Error::SUCCEEDED;
    return current;
}

const base::MouseCursor* ScreenCapturerBackend::captureCursor()
{
    return source_ ? source_->cursorShape() : nullptr;
}

base::Point ScreenCapturerBackend::cursorPosition()
{
    return cursor_position_;
}

void ScreenCapturerBackend::reset()
{
    // The chosen screen and the watcher are kept, so the next source is made for the same screen.
    sharing_stopped_ = false;
    dropSource();
}

void ScreenCapturerBackend::watchPictures(std::function<void()> on_picture)
{
    on_picture_ = std::move(on_picture);
    if (source_)
        source_->watchPictures(on_picture_);
}

void ScreenCapturerBackend::dropSource()
{
    source_.reset();
    // A connection that the server dropped is opened again.
    layout_.reset();
    frames_.forget();
}

} // namespace host
