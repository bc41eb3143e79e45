#include "base/desktop/x11/x11_frame_source.h"

#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/region.h"
#include "base/desktop/x11/screen_changes.h"
#include "base/logging.h"
#include "base/x11/connection.h"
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
    return capture(frame, false);
}

FrameSource::Result X11FrameSource::updateFrame(Frame* frame)
{
    return capture(frame, true);
}

FrameSource::Result X11FrameSource::capture(Frame* frame, bool frame_holds_previous)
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

    Region* region = frame->updatedRegion();
    region->clear();
    for (Rect rect : changed)
    {
        rect.intersectWith(whole);
        if (!rect.isEmpty())
            region->addRect(rect);
    }

    // A caller that hands frames in turn gets the whole picture; only the region says what
    // changed since the previous capture.
    if (!frame_holds_previous)
    {
        copyRect(*frame, whole);
        return Result::CAPTURED;
    }
    for (Region::Iterator it(*region); !it.isAtEnd(); it.advance())
        copyRect(*frame, it.rect());
    return Result::CAPTURED;
}

void X11FrameSource::copyRect(const Frame& frame, const Rect& rect) const
{
    const size_t row_bytes = static_cast<size_t>(rect.width()) * 4;
    const uint8_t* from = image_->data() + static_cast<ptrdiff_t>(image_->stride()) * rect.top() +
                          static_cast<ptrdiff_t>(rect.left()) * 4;
    uint8_t* to = frame.frameDataAtPos(rect.topLeft());
    for (int32_t y = 0; y < rect.height(); ++y)
    {
        std::memcpy(to, from, row_bytes);
        from += image_->stride();
        to += frame.stride();
    }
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

FrameSource::Result X11FrameSource::updateCursor()
{
    captured_once_ = true;
    changes_->collect();
    if (changes_->lost())
        return Result::PERMANENT_ERROR;
    // A source without a picture it holds reads its next one whole: the changes found meanwhile
    // would only pile up.
    if (!image_valid_)
        changes_->takeChangedRects();
    return Result::CAPTURED;
}

bool X11FrameSource::ended()
{
    // Reads what the server sent without waiting for it: a server that went away closed the
    // connection.
    return changes_->lost() || !changes_->connection()->checkAlive();
}

} // namespace base::x11
