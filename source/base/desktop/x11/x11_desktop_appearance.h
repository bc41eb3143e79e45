#ifndef BASE_DESKTOP_X11_X11_DESKTOP_APPEARANCE_H
#define BASE_DESKTOP_X11_X11_DESKTOP_APPEARANCE_H

#include "base/desktop/desktop_appearance.h"

#include <memory>
#include <string>

namespace base::x11 {

class Connection;

// The appearance switches kept on the X display, so that every process of the session sees the
// same values and the session's end takes them away:
// - the wallpaper: hiding it paints the root window plain black; showing it puts back the root
//   background that was there (the "_XROOTPMAP_ID" pixmap desktop setters leave, else the
//   server's default);
// - font smoothing: "Xft.antialias" in the root window's resource database (RESOURCE_MANAGER),
//   which the font renderers of X clients read; switching it back restores the entry as it was;
// - the visual effects: no X facility draws them, so they are recorded in the root window
//   property "_ORVINTA_SESSION_PARAMETERS" for the programs that ask.
// The user's own values are the root window property "_ORVINTA_USER_PARAMETERS". Property
// changes reach X clients as PropertyNotify.
//
// Each call holds the server grabbed from its first read to its last write, on a connection of
// the object's own.
class X11DesktopAppearance final : public DesktopAppearance
{
public:
    // Null when the display cannot be opened. An empty |display_name| means $DISPLAY.
    static std::unique_ptr<X11DesktopAppearance> create(const std::string& display_name);
    ~X11DesktopAppearance() final;

    std::optional<bool> isOn(Switch what) final;
    bool set(Switch what, bool on, bool users_own) final;
    bool restoreUsersOwn() final;

private:
    explicit X11DesktopAppearance(std::unique_ptr<Connection> connection);

    std::unique_ptr<Connection> connection_;

    X11DesktopAppearance(const X11DesktopAppearance&) = delete;
    X11DesktopAppearance& operator=(const X11DesktopAppearance&) = delete;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_DESKTOP_APPEARANCE_H
