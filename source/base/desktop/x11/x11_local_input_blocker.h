#ifndef BASE_DESKTOP_X11_X11_LOCAL_INPUT_BLOCKER_H
#define BASE_DESKTOP_X11_X11_LOCAL_INPUT_BLOCKER_H

#include "base/desktop/local_input_blocker.h"

#include <memory>
#include <string>
#include <vector>

namespace base::x11 {

class Connection;

// Blocks the local devices of an X server, on a connection of its own: every enabled slave
// pointer and keyboard that is not an XTest device is disabled through its XInput2 "Device
// Enabled" property, so input injected through XTest still works, and enabled again on release
// or destruction. A device the server refuses to disable (or a server without XInput2) keeps
// working; the block is then only recorded and still answers true. A lost server has nothing
// left to enable.
class X11LocalInputBlocker final : public LocalInputBlocker
{
public:
    // Null when the display cannot be opened. An empty |display_name| means $DISPLAY.
    static std::unique_ptr<X11LocalInputBlocker> create(const std::string& display_name);
    ~X11LocalInputBlocker() final;

    bool setBlocked(bool blocked) final;

private:
    explicit X11LocalInputBlocker(std::unique_ptr<Connection> connection);

    void enableDisabledDevices();

    std::unique_ptr<Connection> connection_;
    bool blocked_ = false;
    // The devices this blocker disabled, to enable again.
    std::vector<int> disabled_devices_;

    X11LocalInputBlocker(const X11LocalInputBlocker&) = delete;
    X11LocalInputBlocker& operator=(const X11LocalInputBlocker&) = delete;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_LOCAL_INPUT_BLOCKER_H
