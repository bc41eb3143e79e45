/*
 * Joins the pictures of several sources into one frame by letting each source write straight into
 * its own rectangle of that frame. rect() asks the parts where they lie and stores both their
 * rectangles and the bounds around them; captureFrame() places the parts by these stored values,
 * so rect() has to run first and again after a layout change. A capture that succeeds also leaves
 * behind the joined damage and the pointer's position and part, which damage(), cursorPosition()
 * and cursorShape() then answer from.
 */
#include "base/desktop/joined_frame_source.h"

#include "base/desktop/pixel_format.h"
#include "base/logging.h"

#include <algorithm>
#include <cstring>

namespace base {

namespace {

// A monitor's place in the whole desktop's frame: its source writes there directly, so that a
// picture is copied once, from the monitor's source into the frame.
class FramePart final : public Frame
{
public:
    // Keeps the whole frame's stride, so that stepping down a row lands in the same monitor's
    // column and not in a neighbour's pixels. It points into the memory of |whole|, which must
    // outlive it.
    FramePart(Frame* whole, const Point& offset, const Size& size)
        : Frame(size, whole->format(), whole->frameDataAtPos(offset), nullptr, whole->stride())
    {}
};

} // namespace

JoinedFrameSource::JoinedFrameSource(std::vector<std::unique_ptr<FrameSource>> parts)
{
    DCHECK(!parts.empty());
    for (std::unique_ptr<FrameSource>& source : parts)
    {
        Part& part = parts_.emplace_back();
        part.source = std::move(source);
    }
}

JoinedFrameSource::~JoinedFrameSource() = default;

Rect JoinedFrameSource::rect()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    // The first part seeds the bounds; starting from zero would stretch them to the origin. Parts
    // with left edges at 1920 and 3840 give a left of 1920.
    for (size_t i = 0; i < parts_.size(); ++i)
    {
        Part& part = parts_[i];
        part.rect = part.source->rect();
        left = i == 0 ? part.rect.left() : std::min(left, part.rect.left());
        top = i == 0 ? part.rect.top() : std::min(top, part.rect.top());
        right = i == 0 ? part.rect.right() : std::max(right, part.rect.right());
        bottom = i == 0 ? part.rect.bottom() : std::max(bottom, part.rect.bottom());
    }
    whole_ = Rect::makeLTRB(left, top, right, bottom);
    return whole_;
}

FrameSource::Result JoinedFrameSource::captureFrame(Frame* frame)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!frame || frame->size() != whole_.size() || whole_.isEmpty())
        return Result::TEMPORARY_ERROR;

    const int bytes_per_pixel = frame->format().bytesPerPixel();
    // Monitors of 1920x1080 and 1280x1024 side by side cover 3384320 of the 3456000 pixels of
    // their 3200x1080 bounds, so the frame is cleared first.
    int64_t area = 0;
    for (const Part& part : parts_)
        area += int64_t{part.rect.width()} * part.rect.height();
    // What no monitor shows is black; monitors that leave no gap write every pixel anyway.
    if (area < int64_t{whole_.width()} * whole_.height())
    {
        const size_t row_bytes = static_cast<size_t>(whole_.width()) * bytes_per_pixel;
        for (int32_t y = 0; y < whole_.height(); ++y)
            std::memset(frame->frameDataAtPos(Point(0, y)), 0, row_bytes);
    }

    int64_t capture_time = 0;
    damage_.clear();
    damage_known_ = true;
    for (Part& part : parts_)
    {
        // With monitors at left edges -1280 and 0, the bounds start at -1280 and the offsets
        // become 0 and 1280, never negative.
        const Point offset(part.rect.left() - whole_.left(), part.rect.top() - whole_.top());
        FramePart place(frame, offset, part.rect.size());
        const Result result = part.source->captureFrame(&place);
        if (result != Result::CAPTURED)
            return result;
        capture_time = std::max(capture_time, place.captureTime());
        const Region* damage = part.source->damage();
        // One part without damage makes the joined damage unknown for this capture, whatever the
        // later parts tell.
        damage_known_ = damage_known_ && damage;
        if (damage_known_)
        {
            Region moved(*damage);
            moved.translate(offset.x(), offset.y());
            damage_.addRegion(moved);
        }
    }
    frame->setCaptureTime(capture_time);

    pointer_.reset();
    pointer_part_ = -1;
    for (size_t i = 0; i < parts_.size(); ++i)
    {
        const std::optional<Point> position = parts_[i].source->cursorPosition();
        if (!position)
            continue;
        pointer_ = Point(position->x() + parts_[i].rect.left() - whole_.left(),
                         position->y() + parts_[i].rect.top() - whole_.top());
        pointer_part_ = static_cast<int>(i);
        break;
    }
    return Result::CAPTURED;
}

const MouseCursor* JoinedFrameSource::cursorShape()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Every monitor's source tells its own changes; each keeps its newest, and the shape of the
    // monitor under the pointer is handed out when it is new to the caller.
    for (Part& part : parts_)
    {
        if (const MouseCursor* shape = part.source->cursorShape())
        {
            part.shape = std::make_unique<MouseCursor>(*shape);
            part.shape_reported = false;
        }
    }
    if (pointer_part_ < 0)
        return nullptr;
    Part& part = parts_[static_cast<size_t>(pointer_part_)];
    // A shape already handed out is new again once another part's was given in between: after part
    // 0, part 1 and back to part 0, the caller still holds part 1's shape.
    if (!part.shape || (part.shape_reported && pointer_part_ == reported_part_))
        return nullptr;
    part.shape_reported = true;
    reported_part_ = pointer_part_;
    reported_shape_ = std::make_unique<MouseCursor>(*part.shape);
    return reported_shape_.get();
}

std::optional<Point> JoinedFrameSource::cursorPosition()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return pointer_;
}

void JoinedFrameSource::watchPictures(std::function<void()> on_picture)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (Part& part : parts_)
        part.source->watchPictures(on_picture);
}

} // namespace base
