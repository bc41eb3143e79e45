#ifndef BASE_DESKTOP_DESKTOP_ENVIRONMENT_H
#define BASE_DESKTOP_DESKTOP_ENVIRONMENT_H

#include <optional>

namespace base {

// Keeps what the viewers asked of the desktop's wallpaper, font smoothing and visual effects
// (switched off, the picture is cheaper to encode) and applies it. One per process, used by the
// desktop agent from its main thread and its capture thread, never at once.
class DesktopEnvironment
{
public:
    virtual ~DesktopEnvironment();

    // The process's DesktopEnvironmentWin, made on first use; it reverts its changes when the
    // process exits. Defined beside that class (desktop_environment_win.cc).
    static DesktopEnvironment* instance();

    // Stores |enable| and applies every stored setting, when the setting has a value already or
    // |enable| is false; otherwise nothing happens, so a viewer that never asks to disable
    // anything changes nothing.
    void setWallpaper(bool enable);
    void setFontSmoothing(bool enable);
    void setEffects(bool enable);

    // The stored settings (empty until first set; true is enabled), for a capturer that has
    // moved to another desktop and disables again what is stored false.
    const std::optional<bool>& wallpaper() const { return wallpaper_; }
    const std::optional<bool>& fontSmoothing() const { return font_smoothing_; }
    const std::optional<bool>& effects() const { return effects_; }

    virtual void revertAll() = 0;
    virtual void disableWallpaper() = 0;
    virtual void disableFontSmoothing() = 0;
    virtual void disableEffects() = 0;

protected:
    DesktopEnvironment();

private:
    void applySettings();

    std::optional<bool> wallpaper_;
    std::optional<bool> font_smoothing_;
    std::optional<bool> effects_;

    DesktopEnvironment(const DesktopEnvironment&) = delete;
    DesktopEnvironment& operator=(const DesktopEnvironment&) = delete;
};

} // namespace base

#endif // BASE_DESKTOP_DESKTOP_ENVIRONMENT_H
