#ifndef BASE_DESKTOP_DESKTOP_APPEARANCE_H
#define BASE_DESKTOP_DESKTOP_APPEARANCE_H

#include <optional>

namespace base {

// The appearance switches of the session's desktop that a viewer turns off while it watches (the
// wallpaper, font smoothing and the visual effects), as the session's programs see them, and the
// user's own value of each (the profile), which a switch goes back to. A switch the user has no
// value for is on.
//
// Made by DesktopBackend::createDesktopAppearance and used on one thread. Each call is one whole
// change of what the desktop keeps: no other program's change falls between its read and its
// write, and every process of the session sees the result.
class DesktopAppearance
{
public:
    enum class Switch
    {
        WALLPAPER,
        FONT_SMOOTHING,
        DROP_SHADOW,
        MINIMIZE_ANIMATION,
        // Window contents shown while a window is dragged.
        DRAG_FULL_WINDOWS,
        // Menu and tooltip fades and the like.
        UI_EFFECTS,
        CLIENT_AREA_ANIMATION
    };

    virtual ~DesktopAppearance() = default;

    // Whether |what| is on in the session now; nothing when the desktop cannot be read.
    virtual std::optional<bool> isOn(Switch what) = 0;

    // Puts |what| on or off for the session; |users_own| also makes it the user's own value.
    // False when the desktop did not take the whole change.
    virtual bool set(Switch what, bool on, bool users_own) = 0;

    // Puts every switch back to the user's own value. False as set() is.
    virtual bool restoreUsersOwn() = 0;
};

} // namespace base

#endif // BASE_DESKTOP_DESKTOP_APPEARANCE_H
