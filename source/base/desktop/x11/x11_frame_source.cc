#include "base/desktop/x11/x11_frame_source.h"

#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/region.h"
#include "base/desktop/x11/screen_changes.h"
#include "base/logging.h"
#include "base/x11/shm_image.h"

#include <cstring>

namespace base::x11 {

// static
std::unique_ptr<X11FrameSource> X11FrameSource::create(const std::string& display_name,
                                                       const Rect& area)
{
    if (area.isEmpty())
        return nullptr;
    std::unique_ptr<ScreenChanges> changes = ScreenChanges::create(display_name, area);
    if (!changes)
        return nullptr;
    if (!ScreenChanges::hasArgbPixels(changes->connection()))
    {
        LOG(WARNING) << "The screen of " << changes->connection()->displayName()
                     << " has no 32-bit ARGB pixels";
        return nullptr;
    }
    std::unique_ptr<ShmImage> image =
        ShmImage::create(changes->connection(), area.size(), ShmImage::Reads::kWholeAndAreas);
    if (!image)
        return nullptr;
    return std::unique_ptr<X11FrameSource>(
        new X11FrameSource(std::move(changes), std::move(image)));
}

X11FrameSource::X11FrameSource(std::unique_ptr<ScreenChanges> changes,
                               std::unique_ptr<ShmImage> image)
    : changes_(std::move(changes)), image_(std::move(image))
{}

X11FrameSource::~X11FrameSource()
{
    // The image must go before the connection it was attached on.
    image_.reset();
}

Rect X11FrameSource::rect()
{
    return changes_->area();
}

FrameSource::Result X11FrameSource::captureFrame(Frame* frame)
{
    captured_once_ = true;
    changes_->collect();
    if (changes_->lost())
        return Result::PERMANENT_ERROR;
    const Rect& area = changes_->area();
    if (frame->size() != area.size() || frame->format().bytesPerPixel() != 4)
        return Result::TEMPORARY_ERROR;

    std::vector<Rect> changed = changes_->takeChangedRects();
    const Rect whole = Rect::makeSize(area.size());
    bool read = false;
    if (image_valid_)
    {
        read = readChangedRects(image_.get(), area.topLeft(), changed);
    }
    else
    {
        read = image_->get(area.topLeft());
        changed.assign(1, whole);
    }
    if (!read)
    {
        // The screen may have changed under the read: the next capture reads it whole.
        image_valid_ = false;
        return Result::TEMPORARY_ERROR;
    }
    image_valid_ = true;

    // The caller may hand frames in turn, so the frame gets the whole picture; only the region
    // says what changed since the previous capture.
    const size_t row_bytes = static_cast<size_t>(area.width()) * 4;
    for (int32_t y = 0; y < area.height(); ++y)
    {
        std::memcpy(frame->frameData() + static_cast<ptrdiff_t>(frame->stride()) * y,
                    image_->data() + static_cast<ptrdiff_t>(image_->stride()) * y, row_bytes);
    }
    Region* region = frame->updatedRegion();
    region->clear();
    for (Rect rect : changed)
    {
        rect.intersectWith(whole);
        if (!rect.isEmpty())
            region->addRect(rect);
    }
    return Result::CAPTURED;
}

const MouseCursor* X11FrameSource::cursorShape()
{
    // Before the first capture the shape of now has not been read yet.
    if (!captured_once_)
    {
        captured_once_ = true;
        changes_->collect();
    }
    if (!changes_->takeShapeChanged())
        return nullptr;
    std::vector<uint8_t> image = changes_->shape();
    cursor_ = std::make_unique<MouseCursor>(std::move(image), changes_->shapeSize(),
                                            changes_->shapeHotspot());
    return cursor_.get();
}

std::optional<Point> X11FrameSource::cursorPosition()
{
    const Point& pointer = changes_->pointer();
    const Rect& area = changes_->area();
    if (!area.contains(pointer.x(), pointer.y()))
        return std::nullopt;
    return Point(pointer.x() - area.left(), pointer.y() - area.top());
}

} // namespace base::x11
