/*
 * Switches desktop decorations off one at a time and later undoes that in two ways. The drop
 * shadow and window animation are read before they are changed, and a flag remembers which of them
 * this object turned off. The remaining switches carry no record and come back through a reload of
 * the user's own parameters. Each disable method also passes its change to the desktop's settings
 * store, opened on first use. revertAll() handles the flagged switches first, then reloads, and
 * the destructor runs it too.
 */
#include "base/desktop/desktop_environment_win.h"

#include <unistd.h>

#include "base/desktop/win/system_parameters_win.h"
#include "base/logging.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/win/scoped_impersonator.h"

namespace base {

namespace {

using win::SystemParameter;

// The arguments of the per-user reload with and without the session user's token.
constexpr uint32_t kReloadWithUser = 7;
constexpr uint32_t kReloadWithoutUser = 6;

// Changes one switch for the session only; a failure is logged and the caller goes on.
void setParameter(SystemParameter parameter, bool enabled)
{
    if (!win::setSystemParameter(parameter, enabled, false))
        PLOG(WARNING) << "SystemParametersInfoW failed";
}

void updatePerUserSystemParameters()
{
    // Both steps must succeed to fill the token: the session id of this process, then that
    // session's user token. If either fails, the token stays invalid and the reload below still
    // runs, with the arguments for no user.
    win::ScopedHandle user_token;
    uint32_t session_id = win::kInvalidSessionId;
    if (!win::processIdToSessionId(::getpid(), &session_id))
        PLOG(WARNING) << "ProcessIdToSessionId failed";
    else if (!win::wtsQueryUserToken(session_id, &user_token))
        PLOG(WARNING) << "WTSQueryUserToken failed";

    // Lives to the end of the function so that the reload runs while impersonating. It is declared
    // after the token and is therefore destroyed before it.
    win::ScopedImpersonator impersonator;
    if (user_token.isValid() && !impersonator.loggedOnUser(user_token))
        LOG(WARNING) << "loggedOnUser failed";

    const bool with_user = user_token.isValid();
    if (!win::updatePerUserSystemParameters(with_user ? kReloadWithUser : kReloadWithoutUser,
                                            with_user))
    {
        PLOG(WARNING) << "UpdatePerUserSystemParameters failed";
    }
}

// The desktop's own settings store keeps the user's values apart from the display's switches;
// a failure is logged there.
void restoreDesktopSettings()
{
    GnomeDesktopSettings::restoreSaved();
}

} // namespace

// static
DesktopEnvironment* DesktopEnvironment::instance()
{
    // Built at the first call and destroyed at normal process exit, where the destructor puts the
    // settings back.
    static DesktopEnvironmentWin environment;
    return &environment;
}

DesktopEnvironmentWin::DesktopEnvironmentWin()
{
    LOG(INFO) << "Ctor";
}

DesktopEnvironmentWin::~DesktopEnvironmentWin()
{
    LOG(INFO) << "Dtor";
    // In a destructor the virtual call resolves to this class's own version. After an earlier
    // revertAll() it repeats just the reload and the restore, as both flags are then clear.
    revertAll();
}

// static
void DesktopEnvironmentWin::updateEnvironment()
{
    LOG(INFO) << "Updating environment";
    updatePerUserSystemParameters();
    restoreDesktopSettings();
}

void DesktopEnvironmentWin::revertAll()
{
    LOG(INFO) << "Reverting desktop environment changes";
    if (drop_shadow_changed_)
    {
        setParameter(SystemParameter::DROP_SHADOW, true);
        drop_shadow_changed_ = false;
    }
    if (animation_changed_)
    {
        setParameter(SystemParameter::MIN_ANIMATE, true);
        animation_changed_ = false;
    }
    // Brings back the wallpaper, font smoothing and the other effects from the user's settings.
    updatePerUserSystemParameters();
    restoreDesktopSettings();
}

void DesktopEnvironmentWin::turnOffInDesktopSettings(GnomeDesktopSettings::Switch what)
{
    // The flag is tested rather than the pointer, so that an open() that returned null is not
    // tried again at every change.
    if (!desktop_settings_opened_)
    {
        desktop_settings_ = GnomeDesktopSettings::open();
        desktop_settings_opened_ = true;
    }
    if (desktop_settings_)
        desktop_settings_->turnOff(what);
}

void DesktopEnvironmentWin::disableWallpaper()
{
    LOG(INFO) << "Disable desktop wallpaper";
    setParameter(SystemParameter::WALLPAPER, false);
    turnOffInDesktopSettings(GnomeDesktopSettings::Switch::WALLPAPER);
}

void DesktopEnvironmentWin::disableFontSmoothing()
{
    LOG(INFO) << "Disable font smoothing";
    setParameter(SystemParameter::FONT_SMOOTHING, false);
    turnOffInDesktopSettings(GnomeDesktopSettings::Switch::FONT_SMOOTHING);
}

void DesktopEnvironmentWin::disableEffects()
{
    LOG(INFO) << "Disable desktop effects";

    // Each value is read first so that a user who already had the effect off does not get it
    // turned on by revertAll(). A second call reads "off" and leaves the flag of the first call
    // set. When the read fails, the switch is left alone.
    bool enabled = false;
    if (win::getSystemParameter(SystemParameter::DROP_SHADOW, &enabled))
    {
        if (enabled)
        {
            setParameter(SystemParameter::DROP_SHADOW, false);
            drop_shadow_changed_ = true;
        }
    }
    else
    {
        PLOG(WARNING) << "SystemParametersInfoW failed";
    }

    if (win::getSystemParameter(SystemParameter::MIN_ANIMATE, &enabled))
    {
        if (enabled)
        {
            setParameter(SystemParameter::MIN_ANIMATE, false);
            animation_changed_ = true;
        }
    }
    else
    {
        PLOG(WARNING) << "SystemParametersInfoW failed";
    }

    setParameter(SystemParameter::DRAG_FULL_WINDOWS, false);
    setParameter(SystemParameter::UI_EFFECTS, false);
    setParameter(SystemParameter::CLIENT_AREA_ANIMATION, false);
    turnOffInDesktopSettings(GnomeDesktopSettings::Switch::ANIMATIONS);
}

} // namespace base
