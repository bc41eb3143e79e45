#ifndef BASE_DESKTOP_WIN_SYSTEM_PARAMETERS_WIN_H
#define BASE_DESKTOP_WIN_SYSTEM_PARAMETERS_WIN_H

#include <cstdint>

// The desktop appearance switches of a session, kept on the session's X display (the process's
// DISPLAY), so that every process of the session sees the same values and the session's end
// takes them away:
// - the wallpaper: hiding it paints the root window plain black; showing it puts back the root
//   background that was there (the "_XROOTPMAP_ID" pixmap desktop setters leave, else the
//   server's default);
// - font smoothing: "Xft.antialias" in the root window's resource database (RESOURCE_MANAGER),
//   which the font renderers of X clients read; switching it back restores the entry as it was;
// - the visual effects (drop shadow, minimize animation, window contents while dragging, user
//   interface effects, client-area animation): no X facility draws them, so they are recorded
//   in the root window property "_ORVINTA_SESSION_PARAMETERS" for the programs that ask.
// The user's stored values (the profile) are the root window property "_ORVINTA_USER_PARAMETERS";
// a switch missing there is on. Changes go to the session only unless asked to update the
// profile; reloading the per-user parameters sets every switch back to the profile's value.
//
// Any thread; each call opens its own display connection. Failures answer false with errno and
// the thread's last error set (ENXIO when the display cannot be opened).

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
