#ifndef BASE_DESKTOP_JOINED_FRAME_SOURCE_H
#define BASE_DESKTOP_JOINED_FRAME_SOURCE_H

#include "base/desktop/frame.h"
#include "base/desktop/frame_source.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/region.h"
#include "base/threading/thread_checker.h"

#include <memory>
#include <vector>

namespace base {

// The whole desktop from the pictures of its monitors, each from a source of its own (a
// compositor that casts one stream per monitor): the picture is the smallest rectangle holding
// every monitor, each monitor's picture lies where the monitor lies, and what no monitor shows is
// black. The pointer is the one of the monitor it is on, in the whole picture's coordinates.
//
// A capture succeeds only when every monitor's does: a monitor still without a picture makes a
// TEMPORARY_ERROR, a monitor whose source is gone a PERMANENT_ERROR (the caller makes the
// desktop's sources anew). Made, used and destroyed on the capture thread, like its parts.
class JoinedFrameSource final : public FrameSource
{
public:
    // |parts| must not be empty; their rectangles should not overlap (the later part wins).
    explicit JoinedFrameSource(std::vector<std::unique_ptr<FrameSource>> parts);
    ~JoinedFrameSource() override;

    Rect rect() override;
    bool reportsChanges() const override { return false; }
    Result captureFrame(Frame* frame) override;
    // The monitors' damage where each tells it, in the whole picture's coordinates.
    const Region* damage() const override { return damage_known_ ? &damage_ : nullptr; }
    const MouseCursor* cursorShape() override;
    std::optional<Point> cursorPosition() override;
    // Each part's new pictures.
    void watchPictures(std::function<void()> on_picture) override;

private:
    struct Part
    {
        std::unique_ptr<FrameSource> source;
        Rect rect;
        // The pointer's newest shape over this monitor; unknown until its source tells it.
        std::unique_ptr<MouseCursor> shape;
        bool shape_reported = false;
    };

    [[no_unique_address]] ThreadChecker thread_checker_;
    std::vector<Part> parts_;
    Rect whole_;
    Region damage_;
    bool damage_known_ = false;
    // The part the pointer was on at the last capture; -1 when on none.
    int pointer_part_ = -1;
    std::optional<Point> pointer_;
    // The shape last handed out, which stays valid until the next cursorShape(), and the part
    // it came from.
    std::unique_ptr<MouseCursor> reported_shape_;
    int reported_part_ = -1;

    JoinedFrameSource(const JoinedFrameSource&) = delete;
    JoinedFrameSource& operator=(const JoinedFrameSource&) = delete;
};

} // namespace base

#endif // BASE_DESKTOP_JOINED_FRAME_SOURCE_H
