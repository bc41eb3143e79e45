#ifndef BASE_DESKTOP_INPUT_INJECTION_H
#define BASE_DESKTOP_INPUT_INJECTION_H

#include "base/desktop/point.h"

#include <cstdint>
#include <optional>

namespace base {

// Puts pointer and keyboard input into the session's desktop as if a local device made it.
// Made by DesktopBackend::createInputInjection and used on one thread (the input thread). Calls
// reach the desktop in their order; flush() sends what earlier calls may have queued. A call
// that cannot be delivered (the display went away) answers false; the next call tries again.
class InputInjection
{
public:
    enum class Button
    {
        LEFT,
        MIDDLE,
        RIGHT,
        // The side buttons.
        BACK,
        FORWARD
    };

    struct LockKeys
    {
        bool caps_lock = false;
        bool num_lock = false;
    };

    virtual ~InputInjection() = default;

    // Moves the pointer to |position| of the virtual desktop (MonitorLayout's coordinates). A
    // position off every monitor goes to the nearest point on one.
    virtual bool movePointer(const Point& position) = 0;

    // Moves the pointer by |dx|, |dy| pixels from where it is. False on a desktop that takes only
    // positions (a compositor's remote-desktop session is given absolute ones here).
    virtual bool movePointerBy(int32_t /* dx */, int32_t /* dy */) { return false; }

    virtual bool pressButton(Button button, bool down) = 0;

    // Wheel clicks: positive |steps| scroll down (vertical) or right (horizontal).
    virtual bool scroll(int32_t vertical_steps, int32_t horizontal_steps) = 0;

    // A key by its Linux input event code (KEY_A is 30), as the kernel's keyboard drivers send
    // it; the desktop's keyboard layout gives it its meaning.
    virtual bool pressKey(uint32_t evdev_code, bool down) = 0;

    // The lock keys' states as the desktop sees them now; nothing when they cannot be read.
    virtual std::optional<LockKeys> lockKeys() = 0;

    // Keeps the display awake: as a local input event would, restarts its idle time (blanking,
    // power saving). False when the desktop offers no way.
    virtual bool keepDisplayAwake() = 0;

    virtual bool flush() = 0;
};

} // namespace base

#endif // BASE_DESKTOP_INPUT_INJECTION_H
