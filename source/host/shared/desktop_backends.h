#ifndef HOST_SHARED_DESKTOP_BACKENDS_H
#define HOST_SHARED_DESKTOP_BACKENDS_H

namespace host {

// Registers the desktop backends that live above base/desktop (GNOME on Wayland), each with the
// desktops it serves. Every agent program calls it before anything asks for the session's
// desktop; a new backend is registered here and nowhere else.
void registerDesktopBackends();

} // namespace host

#endif // HOST_SHARED_DESKTOP_BACKENDS_H
