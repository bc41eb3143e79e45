#include "host/shared/desktop_backends.h"

#include "base/wayland/wayland_desktop_backend.h"

namespace host {

void registerDesktopBackends()
{
    // X11 is built into base/desktop and needs no registration.
    base::wayland::WaylandDesktopBackend::registerForProcess();
}

} // namespace host
