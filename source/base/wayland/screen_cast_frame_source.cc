/*
 * Turns a stream that delivers pictures at its own pace into captures made on demand. rect() and
 * captureFrame() both advance through takeNextPicture(), so a picture whose size rect() saw first
 * is kept for the next capture. captureFrame() also stores the pointer's state for
 * cursorPosition(), while cursorShape() asks the stream itself.
 */
#include "base/wayland/screen_cast_frame_source.h"

#include "base/desktop/frame.h"
#include "base/logging.h"

namespace base::wayland {

namespace {

constexpr int kBytesPerPixel = 4;

} // namespace

// static
std::unique_ptr<ScreenCastFrameSource> ScreenCastFrameSource::create(
    const RemoteDesktopSession::Stream& stream, const PipeWireStream::Options& options)
{
    PipeWireStream::Options consumer_options = options;
    consumer_options.node_id = stream.node_id;
    std::unique_ptr<PipeWireStream> consumer = PipeWireStream::start(consumer_options);
    if (!consumer)
        return nullptr;
    // Plain new, as std::make_unique cannot reach the private constructor.
    return std::unique_ptr<ScreenCastFrameSource>(
        new ScreenCastFrameSource(stream, std::move(consumer)));
}

ScreenCastFrameSource::ScreenCastFrameSource(const RemoteDesktopSession::Stream& stream,
                                             std::unique_ptr<PipeWireStream> consumer)
    : position_(stream.position), announced_size_(stream.size), stream_(std::move(consumer))
{}

ScreenCastFrameSource::~ScreenCastFrameSource() = default;

Rect ScreenCastFrameSource::rect()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // A picture of a new size (the monitor's mode changed) shows up here before it is captured.
    takeNextPicture();
    const Size size = has_picture_ ? picture_.size : announced_size_;
    return Rect::makeXYWH(position_.x(), position_.y(), size.width(), size.height());
}

FrameSource::Result ScreenCastFrameSource::captureFrame(Frame* frame)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Checked first, so an ended stream is reported even while an older picture is held.
    const PipeWireStream::State state = stream_->state();
    if (state == PipeWireStream::State::kEnded || state == PipeWireStream::State::kFailed)
    {
        // Logged once, however often the caller goes on capturing.
        if (!ended_logged_)
        {
            LOG(WARNING) << "The screen cast ended: " << stream_->errorText();
            ended_logged_ = true;
        }
        return Result::PERMANENT_ERROR;
    }
    takeNextPicture();
    // Stored before the picture is checked, so the pointer's position stays current when the
    // capture itself yields nothing.
    cursor_ = stream_->cursor();
    if (!has_picture_)
        return Result::TEMPORARY_ERROR;
    // Returns before picture_captured_ is set, so a new picture and its damage wait for a frame of
    // the right size.
    if (!frame || frame->size() != picture_.size ||
        frame->format().bytesPerPixel() != kBytesPerPixel)
    {
        return Result::TEMPORARY_ERROR;
    }

    if (!stream_->copyTaken(frame->frameData(), frame->stride()))
    {
        // The compositor took the buffer back (a new format): the next picture comes in it.
        has_picture_ = false;
        return Result::TEMPORARY_ERROR;
    }
    frame->setCaptureTime(picture_.time_us);
    if (picture_captured_)
    {
        // The same picture again.
        damage_.clear();
        damage_known_ = true;
    }
    else
    {
        // When the damage is not known, damage_ keeps its old content, which damage() hides by
        // answering null.
        damage_known_ = picture_.damage_known;
        if (damage_known_)
            damage_.copyFrom(picture_.damage);
    }
    picture_captured_ = true;
    return Result::CAPTURED;
}

void ScreenCastFrameSource::takeNextPicture()
{
    // The flag is tested first: taking another picture would overwrite one not captured yet, and
    // its damage with it. It starts out true, which lets the first picture in.
    if (picture_captured_ && stream_->takeNext(&picture_))
    {
        has_picture_ = true;
        picture_captured_ = false;
    }
}

const MouseCursor* ScreenCastFrameSource::cursorShape()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const PipeWireStream::Cursor cursor = stream_->cursor();
    // An empty image leaves the serial unreported, so the shape can still be handed out once its
    // image is there.
    if (cursor.shape_serial == reported_shape_serial_ || cursor.image.empty())
        return nullptr;
    reported_shape_serial_ = cursor.shape_serial;
    std::vector<uint8_t> image = cursor.image;
    // Replaces the shape returned before, whose pointer is invalid from here on.
    shape_ = std::make_unique<MouseCursor>(std::move(image), cursor.size, cursor.hotspot);
    return shape_.get();
}

std::optional<Point> ScreenCastFrameSource::cursorPosition()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!cursor_.visible)
        return std::nullopt;
    // The position as of the last capture, not the stream's latest.
    return cursor_.position;
}

void ScreenCastFrameSource::watchPictures(std::function<void()> on_picture)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    stream_->watchPictures(std::move(on_picture));
}

} // namespace base::wayland
