#ifndef BASE_WAYLAND_SCREEN_CAST_FRAME_SOURCE_H
#define BASE_WAYLAND_SCREEN_CAST_FRAME_SOURCE_H

#include "base/desktop/frame_source.h"
#include "base/desktop/mouse_cursor.h"
#include "base/threading/thread_checker.h"
#include "base/wayland/pipewire_stream.h"
#include "base/wayland/remote_desktop_session.h"

#include <memory>

namespace base::wayland {

// The pictures of one monitor of GNOME's compositor, from its screen-cast stream: at each capture
// the stream's next picture (the oldest not captured yet, see PipeWireStream), else the last one
// again, and the pointer from the stream's metadata. Where the compositor tells its damage, the
// source hands it on (damage()); the caller finds the changes within it, or within the whole
// picture where it is not told, with the block differ.
//
// One source per stream, made when the stream is new (the backend starts a session for each): the
// compositor sends a picture when a stream starts and when something on the screen changes, so a
// source made on a stream that another consumer already takes gets its first picture only with
// the next change, and answers TEMPORARY_ERROR on an idle desktop until then.
//
// Made, used and destroyed on the capture thread. The remote-desktop session that announced the
// stream may live on another thread; when it ends, the compositor removes the stream and the next
// capture answers PERMANENT_ERROR.
class ScreenCastFrameSource final : public FrameSource
{
public:
    // Null after a log line when PipeWire cannot be reached.
    static std::unique_ptr<ScreenCastFrameSource> create(
        const RemoteDesktopSession::Stream& stream,
        const PipeWireStream::Options& options = PipeWireStream::Options());
    ~ScreenCastFrameSource() override;

    Rect rect() override;
    bool reportsChanges() const override { return false; }
    // TEMPORARY_ERROR until the stream's first picture, and when |frame| is not of the
    // picture's size; PERMANENT_ERROR once the stream ended. The frame's capture time is the
    // picture's arrival.
    Result captureFrame(Frame* frame) override;
    // The stream's damage of the picture captured last against the one captured before (empty
    // when the capture gave the same picture again).
    const Region* damage() const override { return damage_known_ ? &damage_ : nullptr; }
    const MouseCursor* cursorShape() override;
    std::optional<Point> cursorPosition() override;
    // Called on the stream's thread as each picture arrives.
    void watchPictures(std::function<void()> on_picture) override;

    // The consumer underneath, for measurements.
    const PipeWireStream& stream() const { return *stream_; }

private:
    ScreenCastFrameSource(const RemoteDesktopSession::Stream& stream,
                          std::unique_ptr<PipeWireStream> consumer);

    [[no_unique_address]] ThreadChecker thread_checker_;
    const Point position_;
    const Size announced_size_;
    std::unique_ptr<PipeWireStream> stream_;
    // Takes the stream's next picture, unless the one taken before is not captured yet.
    void takeNextPicture();

    // The picture taken from the stream last (all but its pixels, which the stream holds);
    // copied into every frame asked for until the next.
    PipeWireStream::Picture picture_;
    bool has_picture_ = false;
    // Whether a capture gave |picture_| already: the stream's next picture may be taken.
    bool picture_captured_ = true;
    Region damage_;
    bool damage_known_ = false;
    bool ended_logged_ = false;
    PipeWireStream::Cursor cursor_;
    uint64_t reported_shape_serial_ = 0;
    std::unique_ptr<MouseCursor> shape_;
};

} // namespace base::wayland

#endif // BASE_WAYLAND_SCREEN_CAST_FRAME_SOURCE_H
