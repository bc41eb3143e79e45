#include "base/desktop/win/system_parameters_win.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/desktop/desktop_backend.h"
#include "base/logging.h"
#include "base/system_error.h"

namespace base::win {

namespace {

using Switch = DesktopAppearance::Switch;

Switch switchOf(SystemParameter parameter)
{
    switch (parameter)
    {
        case SystemParameter::WALLPAPER:
            return Switch::WALLPAPER;
        case SystemParameter::FONT_SMOOTHING:
            return Switch::FONT_SMOOTHING;
        case SystemParameter::DROP_SHADOW:
            return Switch::DROP_SHADOW;
        case SystemParameter::MIN_ANIMATE:
            return Switch::MINIMIZE_ANIMATION;
        case SystemParameter::DRAG_FULL_WINDOWS:
            return Switch::DRAG_FULL_WINDOWS;
        case SystemParameter::UI_EFFECTS:
            return Switch::UI_EFFECTS;
        case SystemParameter::CLIENT_AREA_ANIMATION:
            return Switch::CLIENT_AREA_ANIMATION;
    }
    return Switch::WALLPAPER;
}

// The session's appearance for one call, with the backend it belongs to (a facility may not
// outlive its backend).
struct SessionAppearance
{
    std::shared_ptr<DesktopBackend> backend;
    std::unique_ptr<DesktopAppearance> appearance;
};

// Null appearance when the session's desktop cannot be reached.
SessionAppearance sessionAppearance()
{
    SessionAppearance session{DesktopBackend::forProcess(), nullptr};
    if (!session.backend->supports(DesktopFacility::APPEARANCE))
    {
        // A compositor that keeps no such switches shares its session with an X server
        // (Xwayland), whose clients read them from it: they are kept on the X display the session
        // names. Calls are a viewer's few settings changes, so nothing is kept between them.
        std::shared_ptr<DesktopBackend> x_display = DesktopBackend::forSessionXDisplay();
        if (!x_display)
        {
            LOG(WARNING) << session.backend->unsupported(DesktopFacility::APPEARANCE)
                         << ", and the session names no X display";
            return session;
        }
        session.backend = std::move(x_display);
    }
    session.appearance = session.backend->createDesktopAppearance();
    return session;
}

} // namespace

bool getSystemParameter(SystemParameter parameter, bool* enabled)
{
    SessionAppearance session = sessionAppearance();
    if (!session.appearance)
        return failWithSystemError(ENXIO);
    std::optional<bool> on = session.appearance->isOn(switchOf(parameter));
    if (!on)
        return failWithSystemError(EIO);
    *enabled = *on;
    return true;
}

bool setSystemParameter(SystemParameter parameter, bool enabled, bool update_profile)
{
    SessionAppearance session = sessionAppearance();
    if (!session.appearance)
        return failWithSystemError(ENXIO);
    if (!session.appearance->set(switchOf(parameter), enabled, update_profile))
        return failWithSystemError(EIO);
    return true;
}

bool updatePerUserSystemParameters(uint32_t /*flags*/, bool /*with_user*/)
{
    SessionAppearance session = sessionAppearance();
    if (!session.appearance)
        return failWithSystemError(ENXIO);
    if (!session.appearance->restoreUsersOwn())
        return failWithSystemError(EIO);
    return true;
}

} // namespace base::win
