#ifndef BASE_X11_CONNECTION_H
#define BASE_X11_CONNECTION_H

#include "base/desktop/size.h"

#include <memory>
#include <string>
#include <string_view>

// Xlib's display, declared here so that Xlib's macros stay out of the includers.
struct _XDisplay;

namespace base::x11 {

using XDisplay = ::_XDisplay;
// Xlib's XID: a window, a drawable, a damage or a region of the server.
using XId = unsigned long;

// One client connection to an X server, with the extensions that the capture, input and
// clipboard code use probed once when it opens. Every X11 part of the system opens its display
// through this class: it keeps X errors from killing the process (they are recorded and taken
// by the caller) and turns a lost server into a broken connection instead of an exit. A
// connection is used on one thread only.
class Connection
{
public:
    struct Extension
    {
        bool present = false;
        int major_version = 0;
        int minor_version = 0;
        int event_base = 0;
        int error_base = 0;
    };

    // An empty |display_name| means $DISPLAY. Null after a log line when the server cannot be
    // reached, or does not answer within a few seconds (it accepted the connection and says
    // nothing); a display whose earlier opening still goes unanswered fails at once.
    static std::unique_ptr<Connection> open(std::string_view display_name = {});
    ~Connection();

    XDisplay* display() const { return display_; }
    const std::string& displayName() const { return display_name_; }
    // The socket, for loops that wait for events.
    int fd() const;
    XId rootWindow() const { return root_; }
    int screenNumber() const { return screen_; }

    // Size of the root window now (a round trip: it follows XRandR changes); empty on failure.
    Size rootSize();

    const Extension& shm() const { return shm_; }
    const Extension& damage() const { return damage_; }
    const Extension& fixes() const { return fixes_; }
    const Extension& randr() const { return randr_; }

    // True once the server has gone away. Xlib then answers every call at once with a failure.
    bool isBroken() const { return broken_; }

    // Reads what the server has sent, without waiting, and answers whether the connection still
    // works. Call it before a request on a connection that may have been idle: a server that
    // went away is noticed here, where Xlib survives it, while a request that finds out itself
    // can crash inside Xlib (its request buffer is gone).
    bool checkAlive();

    // Waits until the server has handled every request sent so far. False when the connection is
    // broken or an X error arrived since the last takeError().
    bool sync();

    // The code of the first X error since the last call (0 for none), and forgets it. Errors are
    // not logged where they arrive: the caller knows whether one is expected.
    int takeError();
    // The server's text for an X error code.
    std::string errorText(int error_code) const;

private:
    Connection(XDisplay* display, std::string display_name);

    friend class ConnectionHandlers;

    XDisplay* display_;
    std::string display_name_;
    int screen_;
    XId root_;
    Extension shm_;
    Extension damage_;
    Extension fixes_;
    Extension randr_;
    bool broken_ = false;
    int first_error_ = 0;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

} // namespace base::x11

#endif // BASE_X11_CONNECTION_H
