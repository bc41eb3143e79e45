#ifndef BASE_DESKTOP_REMOTE_CURSOR_OVERLAY_H
#define BASE_DESKTOP_REMOTE_CURSOR_OVERLAY_H

#include "base/desktop/point.h"

#include <cstdint>
#include <string>

namespace base {

// Shows one remote viewer's pointer on the local screen: a small window that follows the
// viewer's pointer, drawn in the viewer's colour with the viewer's name beside it, above every
// other window and letting clicks through. Made by DesktopBackend::createRemoteCursorOverlay and
// used on one thread; it disappears when destroyed.
class RemoteCursorOverlay
{
public:
    virtual ~RemoteCursorOverlay() = default;

    // |name| is UTF-8; |color| 0xRRGGBB. False when the desktop refuses the window.
    virtual bool create(const std::string& name, uint32_t color) = 0;

    // Moves the pointer's tip to |position| of the virtual desktop and shows it.
    virtual void moveTo(const Point& position) = 0;

    virtual void hide() = 0;
};

} // namespace base

#endif // BASE_DESKTOP_REMOTE_CURSOR_OVERLAY_H
