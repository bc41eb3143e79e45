#ifndef BASE_DESKTOP_REMOTE_CURSOR_OVERLAY_H
#define BASE_DESKTOP_REMOTE_CURSOR_OVERLAY_H

#include "base/desktop/point.h"
#include "base/desktop/size.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace base {

// Shows one remote viewer's pointer on the local screen: a small window holding the pointer's
// picture at its top-left corner and the viewer's name below and to the right of it, above
// every other window, letting clicks through, hidden until first moved. Made by
// DesktopBackend::createRemoteCursorOverlay; used and destroyed on the thread that made it,
// whose message queue carries the desktop's notices; the window goes with the overlay.
class RemoteCursorOverlay
{
public:
    // What the window shows.
    struct Look
    {
        // UTF-8: the window's title and the text drawn. Empty: the pointer alone.
        std::string name;
        // The class the desktop knows the window by.
        std::string window_class;
        // The pointer's picture, 0xRRGGBB row by row, |pointer_size| wide and high.
        Size pointer_size;
        std::vector<uint32_t> pointer_pixels;
        // The farthest opaque pixel of the pointer: the name's box starts one pixel beyond it,
        // and the window reaches |margin| beyond it plus the name's box.
        Size pointer_extent;
        int margin = 0;
        // The name's font, by family and height in pixels, in |text_color| (0xRRGGBB) on opaque
        // white.
        std::string font_family;
        int font_pixel_size = 0;
        uint32_t text_color = 0;
        // Out of 255, for every pixel that is not black where the desktop composes opacity.
        // Black is transparent in any case.
        uint32_t opacity = 255;
    };

    virtual ~RemoteCursorOverlay() = default;

    // Makes the hidden window. |on_desktop_change| runs on the calling thread whenever the
    // desktop's monitors change, while the overlay lives. False with the desktop's error number
    // in |error| (an errno value when the desktop cannot be reached) when it refuses the window;
    // the overlay then shows nothing.
    virtual bool create(const Look& look, std::function<void()> on_desktop_change, int* error) = 0;

    // False when the font of the look's name could not be had: the window shows the pointer
    // alone.
    virtual bool hasNameFont() const = 0;

    // Places the window's top-left corner at |position| of the virtual desktop, above every
    // other window, and shows it. False when the desktop refused.
    virtual bool moveTo(const Point& position) = 0;

    // False when the desktop refused.
    virtual bool hide() = 0;
};

} // namespace base

#endif // BASE_DESKTOP_REMOTE_CURSOR_OVERLAY_H
