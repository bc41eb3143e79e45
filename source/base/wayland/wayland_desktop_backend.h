#ifndef BASE_WAYLAND_WAYLAND_DESKTOP_BACKEND_H
#define BASE_WAYLAND_WAYLAND_DESKTOP_BACKEND_H

#include "base/desktop/desktop_backend.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base::wayland {

class SharingStopRecord;

// The desktop of GNOME's compositor on Wayland: pictures, input and the clipboard each through a
// remote-desktop session of their own (the session belongs to the thread of the facility that
// made it, as its bus connection must), monitors through the display configuration service.
// Blocking local input, display modes, watching local input and remote cursor windows have no
// counterpart in the compositor's services and are not served.
//
// A desktop whose session bus lacks the compositor's services (wlroots-based or KDE
// compositors, or no session bus at all) is refused: the backend serves nothing, and each
// facility's line names what is missing.
class WaylandDesktopBackend final : public DesktopBackend
{
public:
    // |bus_address| empty: the session bus of DBUS_SESSION_BUS_ADDRESS (or the runtime folder's).
    // Looks for the compositor's services once, and logs the refusal when some are missing.
    explicit WaylandDesktopBackend(std::string bus_address);

    // The factory of the backend's registration.
    static std::shared_ptr<DesktopBackend> create(const DesktopSessionVariables& variables);
    // Registers create() for GNOME's sessions, and as the fallback of every Wayland session no
    // other backend names (which it refuses when their bus lacks GNOME's services).
    static void registerForProcess();

    // The name of the registration.
    static constexpr char kRegistrationName[] = "GNOME";
    // Whether the service, before it starts an agent in a Wayland session that |registration|
    // serves, asks the session's bus (as its user) for GNOME's compositor services and refuses the
    // session without them: a session of GNOME's registration, or of none (a program that
    // registered no backend serves GNOME's sessions as they are found).
    static bool needsGnomeServices(const std::optional<DesktopBackend::Registration>& registration)
    {
        return !registration || registration->name == kRegistrationName;
    }

    // Empty when the compositor's services are there. Describes what is missing otherwise.
    const std::string& refusal() const { return refusal_; }

    DesktopKind kind() const final { return DesktopKind::WAYLAND; }
    std::unique_ptr<FrameSource> createFrameSource(int64_t monitor_id) final;
    std::unique_ptr<InputInjection> createInputInjection() final;
    std::unique_ptr<LocalInputBlocker> createLocalInputBlocker() final;
    std::unique_ptr<MonitorLayout> createMonitorLayout() final;
    std::unique_ptr<DisplayModes> createDisplayModes() final;
    std::unique_ptr<LocalInputWatch> createLocalInputWatch(
        LocalInputWatch::Listener* listener, std::shared_ptr<TaskRunner> task_runner) final;
    std::unique_ptr<RemoteCursorOverlay> createRemoteCursorOverlay() final;
    // A CompositorClipboard: it takes its own events on |task_runner|'s thread and outlives the
    // compositor's restarts.
    std::unique_ptr<SessionClipboard> createClipboard(
        SessionClipboard::Delegate* delegate, std::shared_ptr<TaskRunner> task_runner) final;
    bool supports(DesktopFacility facility) const final;
    // Each facility is a remote-desktop session, which GNOME Shell shows as shared.
    bool showsFacilitiesInUse() const final { return true; }
    // After the person at the computer stopped the sharing (found by the capture, or by the
    // input meeting its closed session) neither the pictures nor the input make a session until
    // this is called.
    void resumeSharing() final;

protected:
    std::string unsupportedReason(DesktopFacility facility) const final;

private:
    // Whether the person's stop holds |facility| back now; says so when it does.
    bool heldBackByStop(const char* facility) const;

    const std::string bus_address_;
    std::string refusal_;
    // Whether the person at the computer stopped the sharing, and no new one has begun: shared
    // with the facilities, which find the stop on their threads.
    const std::shared_ptr<SharingStopRecord> stop_record_;
};

} // namespace base::wayland

#endif // BASE_WAYLAND_WAYLAND_DESKTOP_BACKEND_H
