#ifndef BASE_DESKTOP_GNOME_DESKTOP_SETTINGS_H
#define BASE_DESKTOP_GNOME_DESKTOP_SETTINGS_H

#include <filesystem>
#include <memory>

namespace base {

// The GNOME desktop's own settings of the session's user (GSettings, kept by dconf behind the
// session bus), changed for a viewer's session and put back at its end. The user's values are
// saved in a file of the user's configuration folder before the first change, and only then, so
// that a restore from any later process of the user (after a crash, or at the next log-in) still
// finds the values the user chose; the file also names the session bus of the session they were
// changed for. Changes go through the gsettings program with this process's environment
// (DBUS_SESSION_BUS_ADDRESS names the session's bus), and never without a session bus. Used on one
// thread.
class GnomeDesktopSettings
{
public:
    enum class Switch
    {
        // org.gnome.desktop.background picture-options: "none" shows the plain background.
        WALLPAPER,
        // org.gnome.desktop.interface font-antialiasing: "none".
        FONT_SMOOTHING,
        // org.gnome.desktop.interface enable-animations: false.
        ANIMATIONS,
    };

    // Null after one INFO line saying why when the session has no GNOME settings store this
    // process can reach: no session bus, no gsettings program, or no GNOME desktop schemas.
    static std::unique_ptr<GnomeDesktopSettings> open();

    // Turns |what| off for the session; false (logged) when the value cannot be saved or set.
    bool turnOff(Switch what);

    // Sets every saved value back and removes the file; true when nothing was saved. Needs no
    // open store: it acts only where a file of saved values exists, and only over this process's
    // session bus: without one nothing is run (gsettings would have D-Bus start a bus for it),
    // and the values are left to the session they were changed for while its bus still answers.
    // False (logged) when values stay saved.
    static bool restoreSaved();

    // "${XDG_CONFIG_HOME:-$HOME/.config}/orvinta/desktop-settings.saved"; empty without either.
    static std::filesystem::path savedValuesPath();

private:
    GnomeDesktopSettings() = default;

    GnomeDesktopSettings(const GnomeDesktopSettings&) = delete;
    GnomeDesktopSettings& operator=(const GnomeDesktopSettings&) = delete;
};

} // namespace base

#endif // BASE_DESKTOP_GNOME_DESKTOP_SETTINGS_H
