#ifndef BASE_DESKTOP_WIN_SYSTEM_PARAMETERS_WIN_H
#define BASE_DESKTOP_WIN_SYSTEM_PARAMETERS_WIN_H

#include <cstdint>

// The desktop appearance switches of a session (the wallpaper, font smoothing and the visual
// effects), kept by the session's desktop through the DesktopAppearance of the process's
// DesktopBackend, so that every process of the session sees the same values and the session's
// end takes them away. A desktop whose backend keeps none (a Wayland compositor) has them kept on
// the X display its session names, which its X clients (Xwayland) read.
// The user's stored values are the profile; a switch missing there is on. Changes go to the
// session only unless asked to update the profile; reloading the per-user parameters sets every
// switch back to the profile's value.
//
// Any thread; each call reaches the desktop afresh. Failures answer false with errno and the
// thread's last error set (ENXIO when the desktop cannot be reached, EIO when it did not take the
// whole change).

namespace base::win {

enum class SystemParameter
{
    WALLPAPER,
    FONT_SMOOTHING,
    DROP_SHADOW,
    MIN_ANIMATE,
    DRAG_FULL_WINDOWS,
    UI_EFFECTS,
    CLIENT_AREA_ANIMATION
};

bool getSystemParameter(SystemParameter parameter, bool* enabled);

// |update_profile| also stores the value as the user's own.
bool setSystemParameter(SystemParameter parameter, bool enabled, bool update_profile);

// Sets every switch of the session back to the user's stored value. |flags| and |with_user|
// are the arguments of the system's reload (7 and true for a session user, 6 and false without
// one); both reload the profile of the display.
bool updatePerUserSystemParameters(uint32_t flags, bool with_user);

} // namespace base::win

#endif // BASE_DESKTOP_WIN_SYSTEM_PARAMETERS_WIN_H
