#ifndef BASE_DESKTOP_FRAME_SOURCE_H
#define BASE_DESKTOP_FRAME_SOURCE_H

#include "base/desktop/point.h"
#include "base/desktop/rect.h"
#include "base/desktop/size.h"

#include <functional>
#include <optional>

namespace base {

class Frame;
class MouseCursor;
class Region;

// The pictures of one monitor, or of the whole virtual desktop, with the pointer over them.
// Made by DesktopBackend::createFrameSource and used on one thread (the capture thread).
class FrameSource
{
public:
    // Named apart from Xlib's Status macro, which X11 code includes beside this header.
    enum class Result
    {
        // The frame holds the picture of now.
        CAPTURED,
        // No picture this time (the size changed, a read was refused); ask again.
        TEMPORARY_ERROR,
        // The source is gone for good (its monitor, the compositor's session, the display):
        // make a new one.
        PERMANENT_ERROR,
        // The desktop's own control ended the sharing (the person at the computer stopped it):
        // make no new source until a viewer starts a new sharing.
        STOPPED
    };

    virtual ~FrameSource() = default;

    // Where the pictures lie on the virtual desktop; their size is the rectangle's. Read it
    // before each capture: it follows the monitor's changes.
    virtual Rect rect() = 0;

    // Whether captureFrame() tells what changed. When it does not, the caller finds the changes
    // itself (with the block differ) against the picture it kept.
    virtual bool reportsChanges() const = 0;

    // Writes the picture into |frame| (ARGB, or BGRx whose fourth byte is undefined), whose size
    // must be rect()'s size. When reportsChanges(), the frame's updated region is set to the
    // part that may differ from the picture of the previous capture of this source (the whole
    // frame at the first capture and after a TEMPORARY_ERROR); else it is left alone.
    virtual Result captureFrame(Frame* frame) = 0;

    // As captureFrame, for a caller that keeps one frame for the source: |frame| holds the
    // picture of this source's previous CAPTURED capture and nothing was written into it since.
    // Only what may have changed is written (a source that does not report changes writes it
    // whole), so a still screen costs no copy.
    virtual Result updateFrame(Frame* frame) { return captureFrame(frame); }

    // Where the picture of the last capture may differ from the picture of the capture before
    // it, when the source knows (a compositor that reports its damage), in the coordinates of
    // the pictures; null when it does not, and the caller compares the whole picture. Valid
    // until the next capture; meaningful only after a capture that succeeded, following one that
    // succeeded too.
    virtual const Region* damage() const { return nullptr; }

    // The pointer's shape when it changed since the last call (the first call gives the shape
    // of now), else null. Owned by the source, valid until the next call.
    virtual const MouseCursor* cursorShape() = 0;

    // Where the pointer points (its hotspot) in the coordinates of the pictures, as of
    // the last capture or updateCursor(); nothing while it is hidden or off this source.
    virtual std::optional<Point> cursorPosition() = 0;

    // Whether the source has ended, as far as can be told without asking the desktop (its
    // connection found closed): for a caller about to hand out a picture it captured earlier,
    // which would no longer show the screen. A capture tells for sure.
    virtual bool ended() { return false; }

    // Brings cursorShape() and cursorPosition() up to now without taking a picture, for a caller
    // that follows the pointer apart from the pictures. PERMANENT_ERROR when the source is gone
    // (make a new one), else CAPTURED. A source whose pointer comes with its pictures (a
    // compositor's stream) leaves it as of its last picture.
    virtual Result updateCursor() { return Result::CAPTURED; }

    // Tells of new pictures: a source whose pictures come at a pace of their own (a compositor's
    // stream) calls the function given each time a new one can be captured, on any thread, until
    // the source goes; the call must return at once and call nothing of the source. It may come for
    // a picture that a capture already took. A source read when asked (X) never calls it: the
    // caller looks at its own pace.
    virtual void watchPictures(std::function<void()> /* on_picture */) {}
};

} // namespace base

#endif // BASE_DESKTOP_FRAME_SOURCE_H
