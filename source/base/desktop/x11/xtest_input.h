#ifndef BASE_DESKTOP_X11_XTEST_INPUT_H
#define BASE_DESKTOP_X11_XTEST_INPUT_H

#include "base/desktop/input_injection.h"
#include "base/x11/connection.h"

#include <cstdint>
#include <optional>

// Input made through XTest on the core devices: the requests wait for no reply and go out with
// the connection's next flush. Shared by the X11 backend's InputInjection and the SendInput
// stand-in.

namespace base::x11 {

// XKB's "evdev" key codes are the kernel's input key codes plus 8.
inline constexpr uint32_t kEvdevKeycodeOffset = 8;

// The X buttons of InputInjection's buttons: 1 to 3 left, middle and right; the side buttons 8
// (back) and 9 (forward).
unsigned int xButton(InputInjection::Button button);

void sendMotion(XDisplay* display, int screen, const Point& position);
void sendButton(XDisplay* display, unsigned int x_button, bool down);
// Wheel clicks: buttons 4 (up) and 5 (down), 6 (left) and 7 (right), one press and release each.
void sendWheel(XDisplay* display, int32_t vertical_steps, int32_t horizontal_steps);
void sendKey(XDisplay* display, uint32_t evdev_code, bool down);

// The locked Caps Lock and Num Lock (XKB's locked modifiers); nothing when the server does not
// answer.
std::optional<InputInjection::LockKeys> lockKeys(XDisplay* display);

} // namespace base::x11

#endif // BASE_DESKTOP_X11_XTEST_INPUT_H
