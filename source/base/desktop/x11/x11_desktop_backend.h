/*
 * Declares the backend that serves an X display. It holds no connection and no facility object,
 * just the display's name, so its create methods can be called repeatedly and in whatever order
 * the caller likes. DesktopBackend reaches it through the static create(), which takes the name
 * from the session's variables.
 */
#ifndef BASE_DESKTOP_X11_X11_DESKTOP_BACKEND_H
#define BASE_DESKTOP_X11_X11_DESKTOP_BACKEND_H

#include "base/desktop/desktop_backend.h"

#include <string>

namespace base::x11 {

// The desktop of an X server: every facility, each on a display connection of its own.
class X11DesktopBackend final : public DesktopBackend
{
public:
    // An empty |display_name| means $DISPLAY.
    explicit X11DesktopBackend(std::string display_name);

    static std::shared_ptr<DesktopBackend> create(const DesktopSessionVariables& variables);

    const std::string& displayName() const { return display_name_; }

    DesktopKind kind() const final { return DesktopKind::X11; }
    std::unique_ptr<FrameSource> createFrameSource(int64_t monitor_id) final;
    std::unique_ptr<InputInjection> createInputInjection() final;
    std::unique_ptr<LocalInputBlocker> createLocalInputBlocker() final;
    std::unique_ptr<MonitorLayout> createMonitorLayout() final;
    std::unique_ptr<DisplayModes> createDisplayModes() final;
    std::unique_ptr<LocalInputWatch> createLocalInputWatch(
        LocalInputWatch::Listener* listener, std::shared_ptr<TaskRunner> task_runner) final;
    std::unique_ptr<RemoteCursorOverlay> createRemoteCursorOverlay() final;
    std::unique_ptr<SessionClipboard> createClipboard(
        SessionClipboard::Delegate* delegate, std::shared_ptr<TaskRunner> task_runner) final;
    std::unique_ptr<DesktopAppearance> createDesktopAppearance() final;
    bool supports(DesktopFacility facility) const final;

private:
    // Fixed for the backend's life, so facilities created at different times are given the same
    // display name. An empty name is kept as it is and not resolved here.
    const std::string display_name_;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_DESKTOP_BACKEND_H
