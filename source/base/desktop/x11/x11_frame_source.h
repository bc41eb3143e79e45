#ifndef BASE_DESKTOP_X11_X11_FRAME_SOURCE_H
#define BASE_DESKTOP_X11_X11_FRAME_SOURCE_H

#include "base/desktop/frame_source.h"

#include <memory>
#include <string>

namespace base::x11 {

class ScreenChanges;
class ShmImage;

// The pictures of an area of an X screen: an MIT-SHM image of the area, brought up to date at
// each capture by reading only what XDamage reported changed (the whole area at the first
// capture and after a failed one), copied into the caller's frame with those changes as its
// updated region (updateFrame copies only those). A change of the screen's size ends the source
// (PERMANENT_ERROR), as does a lost server; a screen whose pixels are not 32-bit ARGB gives no
// pictures.
class X11FrameSource final : public FrameSource
{
public:
    // Null after a log line when the display cannot be opened or lacks DAMAGE, XFIXES or
    // MIT-SHM. |area| is in root-window coordinates.
    static std::unique_ptr<X11FrameSource> create(const std::string& display_name,
                                                  const Rect& area);
    ~X11FrameSource() final;

    Rect rect() final;
    bool reportsChanges() const final { return true; }
    Result captureFrame(Frame* frame) final;
    Result updateFrame(Frame* frame) final;
    const MouseCursor* cursorShape() final;
    std::optional<Point> cursorPosition() final;
    Result updateCursor() final;
    bool ended() final;

private:
    X11FrameSource(std::unique_ptr<ScreenChanges> changes, std::unique_ptr<ShmImage> image);

    // Brings the image up to the screen and sets |frame|'s updated region; copies the image
    // into the frame whole, or only the updated region when |frame| holds the previous picture.
    Result capture(Frame* frame, bool frame_holds_previous);
    // Copies |rect| (area coordinates, inside it) of the image into |frame|.
    void copyRect(const Frame& frame, const Rect& rect) const;

    std::unique_ptr<ScreenChanges> changes_;
    std::unique_ptr<ShmImage> image_;
    // The image holds the picture of the previous capture.
    bool image_valid_ = false;
    bool captured_once_ = false;
    std::unique_ptr<MouseCursor> cursor_;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_FRAME_SOURCE_H
