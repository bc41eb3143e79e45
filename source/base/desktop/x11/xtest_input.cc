/*
 * Turns pointer, wheel and key input into XTest events and reads the lock state through XKB. A
 * wheel step becomes a button click by way of sendClicks() and sendButton(). Nothing is remembered
 * between calls, so whoever sends a button or key down must also send its release.
 */
#include "base/desktop/x11/xtest_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

namespace base::x11 {

namespace {

constexpr unsigned int kWheelUp = 4;
constexpr unsigned int kWheelDown = 5;
constexpr unsigned int kWheelLeft = 6;
constexpr unsigned int kWheelRight = 7;

// The sign of |steps| picks the button and its magnitude the number of clicks; zero sends nothing.
// Vertical steps of -2 press and release button 4 twice, while +1 clicks button 5 once.
void sendClicks(XDisplay* display, int32_t steps, unsigned int positive, unsigned int negative)
{
    const unsigned int button = steps > 0 ? positive : negative;
    for (int32_t i = 0; i < std::abs(steps); ++i)
    {
        sendButton(display, button, true);
        sendButton(display, button, false);
    }
}

} // namespace

unsigned int xButton(InputInjection::Button button)
{
    switch (button)
    {
        case InputInjection::Button::LEFT:
            return 1;
        case InputInjection::Button::MIDDLE:
            return 2;
        case InputInjection::Button::RIGHT:
            return 3;
        // Buttons 4 to 7 are the wheel's, so the side buttons continue at 8.
        case InputInjection::Button::BACK:
            return 8;
        case InputInjection::Button::FORWARD:
            return 9;
    }
    return 1;
}

void sendMotion(XDisplay* display, int screen, const Point& position)
{
    XTestFakeMotionEvent(display, screen, position.x(), position.y(), CurrentTime);
}

void sendButton(XDisplay* display, unsigned int x_button, bool down)
{
    XTestFakeButtonEvent(display, x_button, down ? True : False, CurrentTime);
}

void sendWheel(XDisplay* display, int32_t vertical_steps, int32_t horizontal_steps)
{
    sendClicks(display, vertical_steps, kWheelDown, kWheelUp);
    sendClicks(display, horizontal_steps, kWheelRight, kWheelLeft);
}

void sendKey(XDisplay* display, uint32_t evdev_code, bool down)
{
    // For example, evdev code 30 goes out as X keycode 38.
    XTestFakeKeyEvent(display, evdev_code + kEvdevKeycodeOffset, down ? True : False, CurrentTime);
}

std::optional<InputInjection::LockKeys> lockKeys(XDisplay* display)
{
    XkbStateRec state;
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success)
        return std::nullopt;
    // Unlike Caps Lock with its fixed LockMask, Num Lock sits on whichever modifier the keymap
    // binds it to. The mask is 0 when none is bound, and Num Lock then reads as off.
    const unsigned int num_lock = XkbKeysymToModifiers(display, XK_Num_Lock);
    InputInjection::LockKeys keys;
    keys.caps_lock = (state.locked_mods & LockMask) != 0;
    keys.num_lock = num_lock && (state.locked_mods & num_lock);
    return keys;
}

} // namespace base::x11
