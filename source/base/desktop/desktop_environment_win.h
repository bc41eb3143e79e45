#ifndef BASE_DESKTOP_DESKTOP_ENVIRONMENT_WIN_H
#define BASE_DESKTOP_DESKTOP_ENVIRONMENT_WIN_H

#include <memory>

#include "base/desktop/desktop_environment.h"
#include "base/desktop/gnome_desktop_settings.h"

namespace base {

// Switches the session's wallpaper, font smoothing and visual effects off for the session only
// (base/desktop/win/system_parameters_win.h, and the desktop's own settings store where one is
// known: GnomeDesktopSettings) and puts the user's own settings back. Every failed
// change is logged and the rest still runs.
class DesktopEnvironmentWin : public DesktopEnvironment
{
public:
    DesktopEnvironmentWin();
    // Reverts what this instance changed.
    ~DesktopEnvironmentWin() override;

    // Reloads the session user's own settings.
    static void updateEnvironment();

    void revertAll() override;
    void disableWallpaper() override;
    void disableFontSmoothing() override;
    void disableEffects() override;

private:
    void turnOffInDesktopSettings(GnomeDesktopSettings::Switch what);

    std::unique_ptr<GnomeDesktopSettings> desktop_settings_;
    // The store is looked for once, at the first change.
    bool desktop_settings_opened_ = false;
    // This instance switched the drop shadow, or window animation, off.
    bool drop_shadow_changed_ = false;
    bool animation_changed_ = false;
};

} // namespace base

#endif // BASE_DESKTOP_DESKTOP_ENVIRONMENT_WIN_H
