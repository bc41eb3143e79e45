#ifndef BASE_DESKTOP_X11_X11_INPUT_INJECTION_H
#define BASE_DESKTOP_X11_X11_INPUT_INJECTION_H

#include "base/desktop/input_injection.h"

#include <memory>
#include <string>

namespace base::x11 {

class Connection;

// Input through XTest on the core devices of an X server, on a connection of its own: positions
// are root-window pixels (the X server keeps the pointer on the screen), keys go by their XKB
// "evdev" code (the input code plus 8), the wheel is buttons 4 to 7. Requests wait for no reply
// and go out at flush(), except keepDisplayAwake() (XResetScreenSaver), which waits for the
// server's answer; a lost server answers false.
class X11InputInjection final : public InputInjection
{
public:
    // Null after a log line when the display cannot be opened or lacks XTest. A server whose key
    // codes are not XKB's "evdev" ones is served, with a warning: its keys may come out wrong.
    static std::unique_ptr<X11InputInjection> create(const std::string& display_name);
    ~X11InputInjection() final;

    bool movePointer(const Point& position) final;
    bool movePointerBy(int32_t dx, int32_t dy) final;
    bool pressButton(Button button, bool down) final;
    bool scroll(int32_t vertical_steps, int32_t horizontal_steps) final;
    bool pressKey(uint32_t evdev_code, bool down) final;
    std::optional<LockKeys> lockKeys() final;
    bool keepDisplayAwake() final;
    bool flush() final;

private:
    explicit X11InputInjection(std::unique_ptr<Connection> connection);
    // Makes room for |requests| more before the flush; false on a lost server.
    bool prepare(int requests);

    std::unique_ptr<Connection> connection_;
    // Requests since the last flush.
    int pending_ = 0;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_INPUT_INJECTION_H
