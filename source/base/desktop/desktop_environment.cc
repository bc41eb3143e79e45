/*
 * Turns stored switches into calls on the derived class: a setter that stores a value reruns the
 * whole sequence, so the outcome depends on the three values and not on earlier calls.
 */
#include "base/desktop/desktop_environment.h"

#include "base/logging.h"

namespace base {

DesktopEnvironment::DesktopEnvironment()
{
    LOG(INFO) << "Ctor";
}

DesktopEnvironment::~DesktopEnvironment()
{
    LOG(INFO) << "Dtor";
}

void DesktopEnvironment::setWallpaper(bool enable)
{
    if (!wallpaper_.has_value() && enable)
        return;
    wallpaper_ = enable;
    applySettings();
}

void DesktopEnvironment::setFontSmoothing(bool enable)
{
    if (!font_smoothing_.has_value() && enable)
        return;
    font_smoothing_ = enable;
    applySettings();
}

void DesktopEnvironment::setEffects(bool enable)
{
    if (!effects_.has_value() && enable)
        return;
    effects_ = enable;
    applySettings();
}

void DesktopEnvironment::applySettings()
{
    // Reverting also undoes settings still stored false, so they are disabled again below.
    revertAll();
    if (wallpaper_ == false)
        disableWallpaper();
    if (font_smoothing_ == false)
        disableFontSmoothing();
    if (effects_ == false)
        disableEffects();
}

} // namespace base
