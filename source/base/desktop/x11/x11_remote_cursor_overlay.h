#ifndef BASE_DESKTOP_X11_X11_REMOTE_CURSOR_OVERLAY_H
#define BASE_DESKTOP_X11_X11_REMOTE_CURSOR_OVERLAY_H

#include "base/desktop/rect.h"
#include "base/desktop/remote_cursor_overlay.h"
#include "base/threading/thread_checker.h"

#include <memory>
#include <string>

namespace base::x11 {

class Connection;

// A remote viewer's pointer on an X server: an override-redirect window (no window manager
// places or decorates it) on a connection of its own, of the look's class with the viewer's name
// as its title. Its picture is its background pixmap, so the server repaints it by itself; the
// black pixels are cut away with the SHAPE extension and its input shape is empty, so clicks
// pass through; _NET_WM_WINDOW_OPACITY asks a compositor for the look's opacity. XRandR screen
// changes are the desktop's changes.
//
// The connection is in the waits of the thread that made the window (its message queue), the
// only thread that may use the overlay.
class X11RemoteCursorOverlay final : public RemoteCursorOverlay
{
public:
    // An empty |display_name| means $DISPLAY. The display is opened by create().
    explicit X11RemoteCursorOverlay(std::string display_name);
    ~X11RemoteCursorOverlay() final;

    bool create(const Look& look, std::function<void()> on_desktop_change, int* error) final;
    bool hasNameFont() const final;
    bool moveTo(const Point& position) final;
    bool hide() final;

    // The X window (0 before create() and after a refusal); for tests.
    unsigned long window() const { return window_; }

private:
    void paint(const Look& look);
    Rect textRect(const std::string& text) const;
    void processEvents();
    void release();

    const std::string display_name_;
    std::unique_ptr<Connection> connection_;
    unsigned long window_ = 0;
    unsigned long pixmap_ = 0;
    // XftFont*.
    void* font_ = nullptr;
    std::function<void()> on_desktop_change_;
    bool watched_ = false;
    bool visible_ = false;

    [[no_unique_address]] ThreadChecker thread_checker_;

    X11RemoteCursorOverlay(const X11RemoteCursorOverlay&) = delete;
    X11RemoteCursorOverlay& operator=(const X11RemoteCursorOverlay&) = delete;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_REMOTE_CURSOR_OVERLAY_H
