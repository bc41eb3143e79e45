#ifndef BASE_DESKTOP_WIN_THREAD_DISPLAY_WIN_H
#define BASE_DESKTOP_WIN_THREAD_DISPLAY_WIN_H

#include "base/desktop/rect.h"
#include "base/x11/connection.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace base::win {

// The connection to the process's display ($DISPLAY) that the display-settings and GDI
// stand-ins share on one thread, as a Windows thread reaches its window station's display: opened
// on first use, and again when $DISPLAY names another display or the server went away. After a
// failed open the next try waits a second, so a capture loop without a display neither floods
// the log nor keeps dialling. The root window's rectangle (the virtual screen) is kept and
// follows the server's screen-change events, taken from what the thread's requests already read
// (each capture makes one), so reading the rectangle costs neither a round trip nor a system
// call; a change shows once something after it has been read.
class ThreadDisplayWin
{
public:
    // The calling thread's.
    static ThreadDisplayWin* current();

    // Held while the process uses or changes its display modes, and while a thread opens a
    // connection to its display for the display stand-ins: a thread that reacts to a display
    // change (a window's screen-change handler) opens none while a change is under way.
    static std::mutex& displayChangeLock();

    // For a request: checked for a lost server first (x11::Connection::checkAlive), which also
    // brings in what the server sent. Null when no display can be reached now.
    std::shared_ptr<x11::Connection> connection();

    // For requests that wait for no reply, few enough for Xlib's output buffer to hold them all
    // until a flush (XFlush) right after them, as injected input: no look at the socket
    // beforehand, the flush makes its own. libxcb reads what the socket holds before it writes,
    // so a server that went away is found there, before anything is written, and the connection
    // breaks (isBroken) where Xlib survives it. Null when no display can be reached now.
    std::shared_ptr<x11::Connection> connectionForFlushedRequests();

    // The root window's rectangle; empty without a display.
    Rect rootRect();

    // Whether the pointer's button map swaps the first and third buttons; kept, and read again
    // after the server announces a new map.
    bool swappedButtons();

    // Closes the thread's connection, if it has one; the next request opens one again. For the
    // owner of a display that is about to end it: closed after its server went, the connection
    // would report the server lost.
    void close();

    // Forgets the kept rectangle: after a change of the screen made here, or a read the server
    // refused (the screen may have changed before its event came).
    void invalidate() { root_rect_valid_ = false; }

    ThreadDisplayWin() = default;
    ThreadDisplayWin(const ThreadDisplayWin&) = delete;
    ThreadDisplayWin& operator=(const ThreadDisplayWin&) = delete;

private:
    void handleEvents();
    // Whether $DISPLAY still names the display that connection_ was opened to.
    bool holdsProcessDisplay() const;

    std::shared_ptr<x11::Connection> connection_;
    std::string display_name_;
    std::chrono::steady_clock::time_point last_failure_;
    bool failed_ = false;
    Rect root_rect_;
    bool root_rect_valid_ = false;
    bool swapped_buttons_ = false;
    bool swapped_buttons_valid_ = false;
};

} // namespace base::win

#endif // BASE_DESKTOP_WIN_THREAD_DISPLAY_WIN_H
